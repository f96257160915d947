// The uninstaller's windows on a virtual clock with recording stand-ins for the elevation
// program and the package query, and the program itself run with --yes.

#include "Uninstaller/RunningClient.h"
#include "Uninstaller/UninstallFinishedViewController.h"
#include "Uninstaller/UninstallIntroViewController.h"
#include "Uninstaller/UninstallLog.h"
#include "Uninstaller/UninstallPlan.h"
#include "Uninstaller/UninstallProgressViewController.h"
#include "Uninstaller/UninstallWindowController.h"
#include "support/ChildProcess.h"
#include "support/TestHome.h"
#include "ui/UiApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QPushButton>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace quorvia::uninstaller {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& contents, fs::perms permissions = fs::perms::owner_read |
                                                                                       fs::perms::owner_write)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the contents are on
    // disk before the mode changes and before a script is started.
    std::ofstream(path, std::ios::binary) << contents;
    fs::permissions(path, permissions);
}

// Builds the property list that the plan is loaded from. Only the application name varies; the
// product name stays Quorvia, which is why the window texts can be compared with fixed strings.
std::string uninstallResource(const std::string& appName)
{
    std::string escaped;
    // Ampersands and less-than signs cannot stand raw in XML text. Quotes, semicolons and spaces
    // can, so a name full of shell characters reaches the loader unchanged.
    for (char c : appName)
        escaped += c == '&' ? std::string("&amp;") : c == '<' ? std::string("&lt;") : std::string(1, c);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>productName</key><string>Quorvia</string><key>appName</key><string>" +
           escaped + "</string></dict></plist>\n";
}

const fs::perms kExecutable = fs::perms::owner_all;

// Delays run when the test moves the clock past them.
class VirtualClock {
public:
    // The due time counts from now_, which is the block's own due time while a block runs. A
    // one-second delay asked for by the block due at 1.0 is thus due at 2.0, even inside a single
    // advance of ten seconds.
    void after(double seconds, std::function<void()> block) { pending_.emplace(now_ + seconds, std::move(block)); }
    void advanceTo(double time)
    {
        // Looks at the earliest entry afresh on each pass, because a block may add another that is
        // due within the same advance. The small tolerance absorbs rounding in summed delays, such
        // as 0.1 + 0.2 coming out just above 0.3.
        while (!pending_.empty() && pending_.begin()->first <= time + 1e-9) {
            // The entry leaves the map before its block runs, so the block can schedule more
            // without disturbing it and cannot run twice.
            auto entry = pending_.extract(pending_.begin());
            now_ = entry.key();
            entry.mapped()();
        }
        // Ends at the time asked for, even when the last block was due earlier or none was:
        // advancing to 0.99 with a block due at 1.0 runs nothing and leaves the clock at 0.99.
        now_ = time;
    }
    void advance(double seconds) { advanceTo(now_ + seconds); }
    bool idle() const { return pending_.empty(); }

private:
    double now_ = 0;
    std::multimap<double, std::function<void()>> pending_;
};

// A temporary install root with an application folder, the client's data and preferences, and
// stand-ins that record how they were called.
class UninstallerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs its application object before any widget is made, and the controllers show
        // windows.
        test::uiApplication();
        openSystemLog();
        root = home.root();
        installRoot = root / "opt";
        resources = root / "resources";
        fs::create_directories(resources);
        // Works on a copy of the resources because the tests write their own Uninstall.plist into
        // this folder.
        fs::copy(fs::path(QUORVIA_SOURCE_DIR) / "resources" / "Uninstaller", resources,
                 fs::copy_options::recursive);
        record = root / "record";
        // Records its name and arguments; refuses when asked to; runs a removal it was given.
        // As the package manager does, a removal without -y asks on its input and takes
        // anything but "y" (the end of the input too) as "no".
        writeFile(root / "bin" / "pkexec",
                  "#!/bin/sh\n{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> '" +
                      record.string() + "'\n[ -e '" + (root / "refuse").string() +
                      "' ] && exit 126\n[ \"$1\" = rm ] && exec \"$@\"\n"
                      "if [ \"$1\" = apt-get ]; then\n"
                      "  case \" $* \" in *' -y '*) exit 0 ;; esac\n"
                      "  echo 'Do you want to continue? [Y/n]'; read answer || answer=n\n"
                      "  [ \"$answer\" = y ] || { echo Abort.; exit 1; }\n"
                      "fi\nexit 0\n",
                  kExecutable);
        // Claims a path for the package quorvia-client only while the file "owned" exists and the
        // query is -S; otherwise it fails as for an unknown path. A test thus switches package
        // ownership by creating or removing that file.
        writeFile(root / "bin" / "dpkg-query",
                  "#!/bin/sh\n[ -e '" + (root / "owned").string() + "' ] && [ \"$1\" = -S ] && echo \"quorvia-client: $2\" && exit 0\n"
                  "echo \"dpkg-query: no path found matching pattern $2\" >&2\nexit 1\n",
                  kExecutable);
        tools.elevationProgram = (root / "bin" / "pkexec").string();
        tools.packageQueryProgram = (root / "bin" / "dpkg-query").string();
    }

    // The three items of a plan for this app name, created on disk; the plan is nothing when
    // the resource is refused.
    std::optional<UninstallPlan> prepare(const std::string& appName, bool withData = true)
    {
        // Must be written before the plan is loaded, since the name comes from it. A refused name
        // returns below before any application or data file is created.
        writeFile(resources / "Uninstall.plist", uninstallResource(appName));
        std::string problem;
        auto plan = loadUninstallPlan({resources, "com.quorvia.Quorvia.uninstall", installRoot}, &problem);
        if (!plan)
            return plan;
        // Points the data and preferences at the test's home after loading, so that the removal
        // stages act on the files created here.
        plan->dataDirectory = home.dataHome() / plan->identifier;
        plan->preferencesFile = home.configHome() / (plan->identifier + ".plist");
        writeFile(plan->application / "bin" / "quorvia", "program");
        if (withData) {
            writeFile(plan->dataDirectory / "DBGeneral.sqlite", "store");
            writeFile(plan->preferencesFile, "<plist/>");
        }
        return plan;
    }

    // Builds a controller whose waiting, exit and running-client check are all in the test's
    // hands. Tests set tools before calling this, as the remover is made from it here. The hooks
    // point back to the fixture, so the controller must not outlive it.
    std::unique_ptr<UninstallWindowController> controllerFor(const UninstallPlan& plan,
                                                             std::function<bool()> running = [] { return false; })
    {
        UninstallEnvironment environment;
        environment.after = [this](double seconds, std::function<void()> block) { clock.after(seconds, std::move(block)); };
        // Records the status instead of ending the process, which would take the test program with
        // it.
        environment.exit = [this](int status) { exitStatus = status; };
        environment.clientIsRunning = std::move(running);
        return std::make_unique<UninstallWindowController>(plan, UninstallStrings(resources), UninstallRemover(tools),
                                                           std::move(environment));
    }

    // Returns the calls in order, one string each, with every argument in its own brackets so that
    // a name split in two would show. When nothing was called the file cannot be opened and the
    // list is empty.
    std::vector<std::string> recorded() const
    {
        std::vector<std::string> lines;
        std::ifstream stream(record);
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        return lines;
    }

    test::TestHome home;
    fs::path root, installRoot, resources, record;
    RemovalTools tools;
    VirtualClock clock;
    // Empty until the exit hook runs, which tells "has not exited" apart from an exit with status
    // 0.
    std::optional<int> exitStatus;
};

// Walks the windows from intro through progress to finished, checking the disk after each second
// of virtual time. Since the user may not remove the application, its removal has to go through
// the elevation program.
TEST_F(UninstallerTest, UninstallRemovesTheThreeItemsOneStageASecond)
{
    auto plan = prepare("Quorvia");
    ASSERT_TRUE(plan);
    tools.userMayRemove = [](const fs::path&) { return false; };  // a root only the administrator may change
    auto controller = controllerFor(*plan);
    controller->showWindow();
    auto* intro = controller->intro();
    ASSERT_TRUE(intro && intro->isVisible());
    EXPECT_EQ(intro->windowTitle(), "Quorvia Uninstaller");
    EXPECT_EQ(intro->titleLabel->text(), "Uninstall Quorvia");
    EXPECT_EQ(intro->uninstallButton->text(), "Uninstall");
    EXPECT_EQ(intro->cancelButton->text(), "Cancel");
    EXPECT_FALSE(intro->icon->pixmap().isNull());

    intro->uninstallButton->click();
    // The intro is gone once progress starts, so the pointer taken above must not be used from
    // here on.
    ASSERT_FALSE(controller->intro());
    auto* progress = controller->progress();
    ASSERT_TRUE(progress && progress->isVisible());
    EXPECT_EQ(progress->messageLabel->text(), "Uninstalling Quorvia…");

    // The state expected once the clock stands at this time: the bar's value, and whether each
    // item still exists.
    struct Stage {
        double time;
        double progress;
        bool application, data, preferences;
    };
    // Just before the first second nothing has happened. The application goes at 1.0, the data and
    // the preferences together at 2.0, and at 3.0 only the bar moves, from 0.8 to 1.0.
    for (const auto& stage : std::vector<Stage>{{0.99, 0.0, true, true, true},
                                                {1.0, 0.4, false, true, true},
                                                {2.0, 0.8, false, false, false},
                                                {3.0, 1.0, false, false, false}}) {
        SCOPED_TRACE(stage.time);
        clock.advanceTo(stage.time);
        ASSERT_TRUE(controller->progress());
        EXPECT_DOUBLE_EQ(controller->progress()->progress(), stage.progress);
        EXPECT_EQ(fs::exists(plan->application), stage.application);
        EXPECT_EQ(fs::exists(plan->dataDirectory), stage.data);
        EXPECT_EQ(fs::exists(plan->preferencesFile), stage.preferences);
    }
    // One call in all: the data and preferences go without elevation. The two dashes end rm's
    // options, so the path cannot be read as one.
    EXPECT_EQ(recorded(), std::vector<std::string>{"pkexec [rm] [-r] [--one-file-system] [--] [" +
                                                   plan->application.string() + "]"});
    // A full bar is not yet the end; the finished window takes over one second later.
    EXPECT_FALSE(controller->finished());
    clock.advanceTo(4.0);
    ASSERT_FALSE(controller->progress());
    auto* finished = controller->finished();
    ASSERT_TRUE(finished && finished->isVisible());
    EXPECT_EQ(finished->titleLabel->text(), "Uninstall complete");
    EXPECT_EQ(finished->button->text(), "Close");
    // Finishing does not exit by itself; the status comes with the click on Close.
    EXPECT_FALSE(exitStatus);
    finished->button->click();
    EXPECT_EQ(exitStatus, 0);
    EXPECT_TRUE(fs::exists(installRoot));
}

// The three cases share one plan and its files, which works because none of them may remove
// anything.
TEST_F(UninstallerTest, CancelRefusalAndRunningClientRemoveNothing)
{
    auto plan = prepare("Quorvia");
    ASSERT_TRUE(plan);
    auto everythingStays = [&] {
        EXPECT_TRUE(fs::exists(plan->application / "bin" / "quorvia"));
        EXPECT_TRUE(fs::exists(plan->dataDirectory / "DBGeneral.sqlite"));
        EXPECT_TRUE(fs::exists(plan->preferencesFile));
    };
    {
        SCOPED_TRACE("cancel");
        auto controller = controllerFor(*plan);
        controller->showWindow();
        controller->intro()->cancelButton->click();
        EXPECT_EQ(exitStatus, 0);
        // Runs the clock well past the four seconds a removal takes, so a stage left scheduled by
        // mistake would show.
        clock.advance(10);
        everythingStays();
    }
    {
        SCOPED_TRACE("refused");
        exitStatus.reset();
        tools.userMayRemove = [](const fs::path&) { return false; };
        writeFile(root / "refuse", "");
        auto controller = controllerFor(*plan);
        controller->showWindow();
        controller->intro()->uninstallButton->click();
        clock.advance(10);
        EXPECT_EQ(exitStatus, 1);
        // A refused first stage ends the run: no later stage is waiting that could still delete
        // the data.
        EXPECT_TRUE(clock.idle());
        EXPECT_FALSE(controller->finished());
        everythingStays();
    }
    {
        SCOPED_TRACE("running client");
        exitStatus.reset();
        auto controller = controllerFor(*plan, [] { return true; });
        controller->showWindow();
        controller->intro()->uninstallButton->click();
        clock.advance(10);
        // The client check comes before the progress window, so the intro stays open with a new
        // subtitle and the person can try again; no exit is recorded.
        ASSERT_TRUE(controller->intro());
        EXPECT_FALSE(controller->progress());
        EXPECT_EQ(controller->intro()->subtitleLabel->text().toStdString(),
                  "Quorvia is running. Quit it from its status icon, then choose Uninstall again.");
        EXPECT_FALSE(exitStatus);
        everythingStays();
    }
}

TEST_F(UninstallerTest, ApplicationIsRemovedByItsPackageDirectlyOrElevatedAndExactlyByItsName)
{
    // Names a shell would split or run; siblings that such a split would hit.
    const std::string awkward = "Quorvia \"beta\"; rm -rf x";
    struct Row {
        std::string name;
        bool owned;
        bool userMayRemove;
        std::string recorded;  // "" when nothing ran
    };
    // The cases in order: a package owns the files, so its manager is asked even though the user
    // could delete them; no package and a writable folder, so nothing is run; no package and no
    // permission, so rm runs elevated with the whole name as one argument.
    const std::vector<Row> rows = {
        {"Quorvia", true, true, "pkexec [apt-get] [remove] [-y] [quorvia-client]"},
        {awkward, false, true, ""},
        {awkward, false, false, "pkexec [rm] [-r] [--one-file-system] [--] [" + (installRoot / awkward).string() + "]"},
    };
    writeFile(installRoot / "Quorvia \"beta\"" / "keep", "sibling");
    writeFile(installRoot / "x" / "keep", "sibling");
    writeFile(root / "outside" / "keep", "not below the application");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name + (row.userMayRemove ? " writable" : " read-only"));
        // The record is appended to and the ownership marker persists, so both are cleared or the
        // last row would leak into this one.
        fs::remove(record);
        fs::remove(root / "owned");
        if (row.owned)
            writeFile(root / "owned", "");
        auto plan = prepare(row.name);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->application, installRoot / row.name);
        // A link out of the application: removal has to delete the link itself and leave the
        // folder it points to alone.
        fs::create_directory_symlink(root / "outside", plan->application / "link");
        tools.userMayRemove = [&](const fs::path&) { return row.userMayRemove; };
        UninstallRemover remover(tools);
        EXPECT_TRUE(remover.deleteApplication(plan->application));
        EXPECT_EQ(recorded(), row.recorded.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.recorded});
        if (!row.owned) {
            EXPECT_FALSE(fs::exists(plan->application));
        }
        // Clears what the package row leaves behind, and gives the next row an empty place in
        // which to make its link.
        fs::remove_all(plan->application);
        EXPECT_TRUE(fs::exists(installRoot / "Quorvia \"beta\"" / "keep"));
        EXPECT_TRUE(fs::exists(installRoot / "x" / "keep"));
        EXPECT_TRUE(fs::exists(root / "outside" / "keep"));
    }
}

TEST_F(UninstallerTest, RemovalNeverEntersAnotherFileSystemMountedInside)
{
    auto plan = prepare("Quorvia");
    ASSERT_TRUE(plan);
    const fs::path inner = plan->application / "mounted";
    fs::create_directories(inner);
    // A small file system in memory, mounted inside the application folder. Mounting needs
    // privileges, so an ordinary user's run skips here.
    if (::mount("tmpfs", inner.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "mounting needs root";
    writeFile(inner / "keep", "another file system");
    UninstallRemover remover(tools);  // the user may write it all: removed directly first
    EXPECT_FALSE(remover.deleteApplication(plan->application));
    // The direct removal stopped at the mount, the elevated one was asked and stopped there too.
    EXPECT_EQ(recorded(), std::vector<std::string>{"pkexec [rm] [-r] [--one-file-system] [--] [" +
                                                   plan->application.string() + "]"});
    EXPECT_TRUE(fs::exists(inner / "keep"));
    ::umount2(inner.c_str(), MNT_DETACH);
}

TEST_F(UninstallerTest, InvalidNamesGiveNoPlan)
{
    // Joined to the install root, these would name the root itself, its parent, or a folder deeper
    // down. "../opt" leads back to the root, since that folder is called opt.
    for (const std::string name : {"", ".", "..", "a/b", "../opt"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(prepare(name));
    }
    // A valid name again, so the refusals below can come only from the identifier.
    writeFile(resources / "Uninstall.plist", uninstallResource("Quorvia"));
    // The first lacks the ending ".uninstall". Taking that ending off the others leaves nothing,
    // "a/." and "..", none of them fit to name a data folder.
    for (const std::string identifier : {"uninstall", ".uninstall", "a/..uninstall", "...uninstall"}) {
        SCOPED_TRACE(identifier);
        std::string problem;
        EXPECT_FALSE(loadUninstallPlan({resources, identifier, installRoot}, &problem));
        EXPECT_NE(problem.find("identifier"), std::string::npos) << problem;
    }
    writeFile(resources / "Uninstall.plist", "not a property list");
    // Also passes no place for the message, which a caller may do when it does not want the
    // reason.
    EXPECT_FALSE(loadUninstallPlan({resources, "com.quorvia.Quorvia.uninstall", installRoot}, nullptr));
}

TEST_F(UninstallerTest, MissingDataAndPreferencesAreSkippedSilently)
{
    auto plan = prepare("Quorvia", false);
    ASSERT_TRUE(plan);
    auto controller = controllerFor(*plan);
    controller->showWindow();
    // Capturing starts before the click and ends after the last stage, so the log of the whole
    // removal is searched.
    testing::internal::CaptureStderr();
    controller->intro()->uninstallButton->click();
    clock.advanceTo(4.0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(controller->finished());
    EXPECT_FALSE(fs::exists(plan->application));
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    EXPECT_NE(log.find("Application deleted successfully"), std::string::npos) << log;
}

TEST_F(UninstallerTest, RunningClientIsSeenByItsLockOrItsBusName)
{
    // A random name keeps a real client, or another run of this test, from being taken for the one
    // looked for.
    std::string identifier = "com.quorvia.Test" + std::to_string(std::random_device()());
    EXPECT_FALSE(clientIsRunning(identifier));
    fs::path lock = instanceLockFor(identifier);
    fs::create_directories(lock.parent_path());
    int descriptor = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    EXPECT_FALSE(clientIsRunning(identifier));  // a lock file nobody holds is left from an earlier run
    // Such a lock belongs to the opened file rather than the process, so a second opening of the
    // same file is refused it even from within this test.
    ASSERT_EQ(::flock(descriptor, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(clientIsRunning(identifier));
    ::close(descriptor);
    fs::remove(lock);
    EXPECT_FALSE(clientIsRunning(identifier));

    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        GTEST_SKIP() << "no session bus";
    // The lock file is gone by now, so the name on the bus is the only sign left to find.
    ASSERT_TRUE(bus.registerService(QString::fromStdString(identifier)));
    EXPECT_TRUE(clientIsRunning(identifier));
    bus.unregisterService(QString::fromStdString(identifier));
}

// The program as a script runs it: exit status and what is left.
TEST_F(UninstallerTest, ScriptedRunRemovesOrRefusesAsAWhole)
{
    const fs::path program = fs::path(QUORVIA_BINARY_DIR) / "src" / "Uninstaller" / "quorvia-uninstall";
    auto environment = home.environment();
    environment["QUORVIA_INSTALL_ROOT"] = installRoot.string();
    environment["QUORVIA_UNINSTALLER_RESOURCES_DIR"] = resources.string();
    environment["QUORVIA_ELEVATION_PROGRAM"] = tools.elevationProgram;
    environment["XDG_RUNTIME_DIR"] = home.runtimeDirectory().string();
    environment["QT_QPA_PLATFORM"] = "offscreen";
    // Clients of other tests may own the client's name on the shared bus: this run sees its lock only.
    environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root / "no-bus").string();
    const fs::path data = home.dataHome() / "com.quorvia.Quorvia";
    const fs::path preferences = home.configHome() / "com.quorvia.Quorvia.plist";
    std::string log;
    // Runs the real program to its end within 60 seconds, keeping its output in log for the checks
    // that follow.
    auto run = [&] {
        auto result = test::ChildProcess::run({{program.string(), "--yes"}, environment, {}, {}, {}, false}, 60);
        log = result.output;
        return result.status;
    };
    // The files go under "Quorvia" whatever name the resource gives, because the bad names cannot
    // stand for a folder of their own.
    auto fill = [&](const std::string& appName) {
        writeFile(resources / "Uninstall.plist", uninstallResource(appName));
        writeFile(installRoot / "Quorvia" / "bin" / "quorvia", "program");
        writeFile(data / "DBGeneral.sqlite", "store");
        writeFile(preferences, "<plist/>");
    };
    auto allThere = [&] {
        return fs::exists(installRoot / "Quorvia" / "bin" / "quorvia") && fs::exists(data / "DBGeneral.sqlite") &&
               fs::exists(preferences);
    };

    for (const std::string name : {"..", "a/b", ""}) {
        SCOPED_TRACE(name);
        fill(name);
        EXPECT_EQ(run(), 1);
        EXPECT_NE(log.find("nothing was removed"), std::string::npos) << log;
        EXPECT_TRUE(allThere());
        EXPECT_TRUE(fs::exists(installRoot));
    }

    fill("Quorvia");
    fs::create_directories(home.runtimeDirectory());
    // The test holds the lock in the runtime folder the program is told to use. Close-on-exec
    // keeps the descriptor out of the child, so closing it here really releases the lock.
    int descriptor = ::open((home.runtimeDirectory() / "com.quorvia.Quorvia.lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(descriptor, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(allThere());
    EXPECT_NE(log.find("is running"), std::string::npos) << log;
    ::close(descriptor);

    // Nothing is filled again: the refused run left every item in place. The lock file is still
    // there but no longer held, and that does not stop the removal.
    EXPECT_EQ(run(), 0) << log;
    EXPECT_FALSE(fs::exists(installRoot / "Quorvia"));
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(preferences));
    EXPECT_TRUE(fs::exists(installRoot));
}

}  // namespace
}  // namespace quorvia::uninstaller
