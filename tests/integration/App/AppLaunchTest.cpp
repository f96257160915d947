/*
 * Runs the built application as a separate process and judges it from outside, by the events it
 * records, its log, its mounted drive and its exit status. Each test works in a fresh temporary
 * root that holds the home and XDG folders, so runs in one test share their state but tests do
 * not. AppProcess starts the program there and reads its record file; the tests wait for an event
 * or a mount before they send a signal. A test that needs a drive stores a tenant before the
 * launch.
 */
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "Platform/UserFileSystem.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using test::kEventDeadlineSeconds;
using test::waitUntil;

// A file that does not exist yet reads as empty text, so a record can be polled before the
// application has created it.
std::string readFile(const fs::path& path)
{
    std::ifstream stream(path);
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        result.push_back(line);
    return result;
}

// One run of the application with its own record file, in a home and XDG folders of the test.
class AppProcess {
public:
    // The child gets the test's own environment with the home, XDG and scripted settings laid over
    // it. A non-empty errors path receives its standard error; otherwise it shares the test's.
    AppProcess(const fs::path& root, const std::string& recordName, std::map<std::string, std::string> extra = {},
               const fs::path& errors = {})
        : record_(root / recordName)
    {
        std::map<std::string, std::string> environment;
        for (char** each = environ; *each; ++each) {
            std::string entry = *each;
            // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
            auto equals = entry.find('=');
            environment[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        environment["HOME"] = (root / "home").string();
        environment["XDG_DATA_HOME"] = (root / "data").string();
        environment["XDG_CONFIG_HOME"] = (root / "config").string();
        environment["XDG_CACHE_HOME"] = (root / "cache").string();
        environment["XDG_RUNTIME_DIR"] = (root / "run").string();
        environment["QT_QPA_PLATFORM"] = "offscreen";
        environment["QUORVIA_RESOURCES_DIR"] = std::string(QUORVIA_SOURCE_DIR) + "/resources";
        environment["QUORVIA_SCRIPTED_UI"] = record_.string();
        // Applied last, so a test can override the settings above, as the bare run does with the
        // resources folder.
        for (auto& [key, value] : extra)
            environment[key] = value;
        std::vector<std::string> entries;
        for (auto& [key, value] : environment)
            entries.push_back(key + "=" + value);
        // These pointers lead into the strings of entries, so entries must be complete before this
        // and stay alive until the spawn. The list ends with a null pointer, as posix_spawn
        // requires.
        std::vector<char*> envp;
        for (auto& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = std::string(QUORVIA_BINARY_DIR) + "/src/quorvia";
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        if (!errors.empty())
            ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The call returns an error number and may leave the pid undefined, so -1 marks a failed
        // start for started() and the destructor.
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~AppProcess()
    {
        // A test that stops at a failed assertion would otherwise leave the application running.
        // Once status_ is set the child has been reaped and its pid may belong to another process,
        // so it must not be signalled.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    std::vector<std::string> events() const { return lines(readFile(record_)); }
    // Matches a whole line, not a part of one: "popover.setup" alone would not find "popover.setup
    // signIn".
    bool recorded(const std::string& event) const
    {
        auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }
    void signal(int number) { ::kill(pid_, number); }
    // The exit status once the process has ended within the deadline.
    std::optional<int> waitForExit(double seconds = 20)
    {
        waitUntil(
            [&] {
                int status = 0;
                // WNOHANG returns 0 while the child runs, so the poll goes on. After the child is
                // reaped further calls fail, but status_ keeps the first answer, so waiting again
                // still works.
                if (::waitpid(pid_, &status, WNOHANG) == pid_)
                    status_ = status;
                return status_.has_value();
            },
            seconds, 0.02);
        if (!status_)
            return std::nullopt;
        // A child ended by SIGKILL (9) gives 137, which sets it apart from a normal exit with a
        // small status.
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
    }

private:
    fs::path record_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A mounted file system has another device number than the folder above it. When either stat fails
// the answer is false, so a missing folder counts as not mounted.
bool isMountPoint(const fs::path& path)
{
    struct stat folder {}, parent {};
    return ::stat(path.c_str(), &folder) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
           folder.st_dev != parent.st_dev;
}

// A folder that cannot be read lists as empty, so a poll for its contents simply tries again.
std::vector<std::string> listing(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    return names;
}

class AppLaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in this buffer and returns a pointer into it, so the pattern
        // has to be a writable string.
        std::string pattern = (fs::temp_directory_path() / "quorvia-app-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(root_ / "home");
    }
    void TearDown() override
    {
        // A failed run may leave its drive behind; never recurse into it.
        ::umount2((root_ / "home" / "Quorvia").c_str(), MNT_FORCE | MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // A signed-in user's general store with one valid tenant.
    void storeTenant()
    {
        // The same folder the application derives from XDG_DATA_HOME, so this must run before the
        // launch for the application to find its tenant at start.
        auto store = ManagedObjectStore::openGeneral((root_ / "data" / "com.quorvia.Quorvia").string(), false);
        DAOGeneral dao(store);
        auto tenant = dao.tenant().insertNew();
        tenant->setEntityID("t1");
        tenant->setName("Tenant One");
        tenant->setFilename("Tenant One");
        tenant->setValid(true);
        ASSERT_TRUE(dao.save());
    }
    fs::path logFile() const { return root_ / "data" / "com.quorvia.Quorvia" / "logs" / "quorvia.log"; }

    fs::path root_;
};

TEST_F(AppLaunchTest, StartsWithAnEmptyHomeLogsInTheLineFormatAndQuitsCleanly)
{
    AppProcess app(root_, "record.txt");
    ASSERT_TRUE(app.started());
    // Signalling only after this event lets the application shut down by itself; a SIGTERM met
    // with the default action would give 143 instead of 0.
    ASSERT_TRUE(waitUntil([&] { return app.recorded("popover.setup signIn"); }, kEventDeadlineSeconds, 0.02));
    app.signal(SIGTERM);
    ASSERT_EQ(app.waitForExit(), 0);

    auto events = app.events();
    EXPECT_TRUE(app.recorded("popover.setup signIn"));
    EXPECT_FALSE(app.recorded("notification kLoginSuccessNotification"));
    EXPECT_TRUE(app.recorded("finder.terminateExtension"));

    // Milliseconds follow the seconds after a colon, and two-letter codes are padded with a
    // leading space to three characters.
    std::regex format(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3} \| [EWIDV] \| (VFS| DP|TML|DAO|FTM| UI|FCC|TMP|FIX|KER) \| .*)");
    auto logged = lines(readFile(logFile()));
    ASSERT_GE(logged.size(), 4u);
    for (const auto& line : logged)
        EXPECT_TRUE(std::regex_match(line, format)) << line;
    EXPECT_NE(readFile(logFile()).find("Invoked applicationWillTerminate."), std::string::npos);
}

TEST_F(AppLaunchTest, WithAStoredTenantTheDriveMountsAfterTheLoginAndUnmountsAtQuit)
{
    storeTenant();
    auto mountPath = root_ / "home" / "Quorvia";
    AppProcess app(root_, "record.txt");
    ASSERT_TRUE(waitUntil([&] { return isMountPoint(mountPath); }, kEventDeadlineSeconds, 0.02)) << "the drive mounts at the default folder";
    // The folder being a mount point does not yet show that the drive answers with the tenant, so
    // the listing has its own wait.
    EXPECT_TRUE(waitUntil([&] { return listing(mountPath) == std::vector<std::string>{"Tenant One"}; }, kEventDeadlineSeconds, 0.02));
    app.signal(SIGTERM);
    ASSERT_EQ(app.waitForExit(), 0);
    // Checked once without polling: the drive must be gone by the time the process has ended.
    EXPECT_FALSE(isMountPoint(mountPath)) << "quitting unmounts the drive";

    auto events = app.events();
    // Counted rather than merely found, so a login announced twice fails the test.
    EXPECT_EQ(std::count(events.begin(), events.end(), "notification kLoginSuccessNotification"), 1);
    EXPECT_TRUE(app.recorded("popover.setup mounting"));
    EXPECT_TRUE(app.recorded("appUpdater.performUpdateStepsAfterMount"));
}

TEST_F(AppLaunchTest, AnUnmountFromOutsideEndsTheApplication)
{
    storeTenant();
    auto mountPath = root_ / "home" / "Quorvia";
    AppProcess app(root_, "record.txt");
    ASSERT_TRUE(waitUntil([&] { return isMountPoint(mountPath); }, kEventDeadlineSeconds, 0.02));
    // No signal is sent in this test, so the exit below can only come from the application
    // noticing the unmount. The quotes keep the path whole in the shell.
    ASSERT_EQ(std::system(("fusermount3 -u '" + mountPath.string() + "'").c_str()), 0);
    EXPECT_EQ(app.waitForExit(), 0) << "the drive is gone, and the application with it";
    EXPECT_FALSE(fs::exists(mountPath)) << "the empty mount folder is removed";
}

TEST_F(AppLaunchTest, AKilledRunLeavesAStaleDriveThatTheNextStartDetaches)
{
    storeTenant();
    auto mountPath = root_ / "home" / "Quorvia";
    {
        AppProcess killed(root_, "killed.txt");
        ASSERT_TRUE(waitUntil([&] { return isMountPoint(mountPath); }, kEventDeadlineSeconds, 0.02));
        // SIGKILL cannot be handled, so the application has no chance to unmount and its dead
        // drive stays on the folder. Only the end is awaited below, not a particular status.
        killed.signal(SIGKILL);
        ASSERT_TRUE(killed.waitForExit().has_value());
    }
    // The kernel may answer from its attribute cache for a second.
    ASSERT_TRUE(waitUntil([&] { return UserFileSystem::isStaleMount(mountPath); }, kEventDeadlineSeconds, 0.02)) << "the dead drive answers nothing";

    AppProcess next(root_, "next.txt");
    // A listing can only come from the new process, so this shows that the dead drive was detached
    // and a live one took its place.
    EXPECT_TRUE(waitUntil([&] { return listing(mountPath) == std::vector<std::string>{"Tenant One"}; }, kEventDeadlineSeconds, 0.02));
    EXPECT_FALSE(next.recorded("alert invalid.mount.path")) << "a stale drive is no occupied folder";
    next.signal(SIGTERM);
    EXPECT_EQ(next.waitForExit(), 0);
    EXPECT_FALSE(isMountPoint(mountPath));
}

TEST_F(AppLaunchTest, ASecondInstanceIsRefusedAndAKilledOneDoesNotBlock)
{
    // Runs in the same root compete for the same instance, while separate record names keep their
    // events apart.
    auto first = std::make_unique<AppProcess>(root_, "first.txt");
    ASSERT_TRUE(waitUntil([&] { return first->recorded("popover.setup signIn"); }, kEventDeadlineSeconds, 0.02));

    // Offscreen, nobody could answer the alert: the refusal goes to standard error instead.
    AppProcess second(root_, "second.txt");
    ASSERT_EQ(second.waitForExit(), 1);
    EXPECT_TRUE(second.events().empty());

    // Started as the demo says (the built program, without the resources setting), it says so
    // in words from the resources the build put beside it.
    AppProcess bare(root_, "bare.txt", {{"QUORVIA_RESOURCES_DIR", ""}}, root_ / "bare-errors.txt");
    ASSERT_EQ(bare.waitForExit(), 1);
    const std::string said = readFile(root_ / "bare-errors.txt");
    EXPECT_NE(said.find("Quorvia is already running: another instance holds "), std::string::npos) << said;
    // The raw text key in the output would mean that the message was not turned into words.
    EXPECT_EQ(said.find("app.already"), std::string::npos) << said;

    // Killed without a chance to clean up, and awaited so that it is surely gone before the third
    // run starts; that run must then reach its sign-in popover as usual.
    first->signal(SIGKILL);
    ASSERT_TRUE(first->waitForExit().has_value());
    first.reset();

    AppProcess third(root_, "third.txt");
    ASSERT_TRUE(waitUntil([&] { return third.recorded("popover.setup signIn"); }, kEventDeadlineSeconds, 0.02));
    EXPECT_FALSE(third.recorded("alert app.already.running"));
    third.signal(SIGTERM);
    EXPECT_EQ(third.waitForExit(), 0);
}

}  // namespace
}  // namespace quorvia
