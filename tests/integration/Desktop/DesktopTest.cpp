#include "integration/Desktop/DesktopClient.h"
#include "integration/EndToEnd/EndToEndTest.h"

#include "Platform/Digest.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The real client on a desktop of its own, used as a person uses it: it starts without a
// sign-in, shows its window (there is no status area), and is signed in, used, logged out and
// quit through that window and the desktop's notifications.
class DesktopTest : public ::testing::Test, protected DesktopClient {
protected:
    void SetUp() override
    {
        const auto problem = desktop.start();
        ASSERT_TRUE(problem.empty()) << problem;
        client.startService();
    }

    fs::path output() const
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        fs::path folder = fs::path(QUORVIA_BINARY_DIR) / "test-output" / info->test_suite_name() / info->name();
        fs::create_directories(folder);
        return folder;
    }
    // Saves what the display shows into the test's output folder and says where.
    bool screenshot(const std::string& name)
    {
        const auto png = output() / name;
        if (!desktop.screenshot(png))
            return false;
        RecordProperty(name, png.string());
        std::cout << "screenshot: " << png.string() << std::endl;
        return true;
    }
    fs::path drive(const std::string& relative) const { return client.drive("Acme Corp/" + relative); }

    // Starts the client without a sign-in and waits for its window.
    std::string launchUnsigned()
    {
        client.launch(false, desktop.environment());
        return desktop.waitForWindow("Quorvia", 60);
    }
    // Types the account into the sign-in view, as a person does, and waits for the drive.
    ::testing::AssertionResult signInThroughTheView(const std::string& window)
    {
        if (!desktop.type(window, SignedInClient::kEmail) || !desktop.key(window, "Return") ||
            !desktop.type(window, client.password()) || !desktop.key(window, "Return"))
            return ::testing::AssertionFailure() << "could not type into the sign-in view";
        return client.waitForMount(60);
    }
    // A person opens the tenant's folder once: a folder still empty in the mirror asks the service
    // for its collections, which then show without another look.
    bool openTenantFolder()
    {
        (void)namesIn(drive(""));
        return waitUntil([&] { return fs::is_directory(drive("Engineering")); }, 60, 0.2);
    }
    // The footer's buttons take no keyboard focus: they are clicked where they stand, right
    // aligned, 16 points apart and from the edge, in the middle of the 44-point footer.
    bool clickFooter(const std::string& window, bool logout)
    {
        const auto [width, height] = desktop.size(window);
        const int quit = desktop.buttonWidth("Quit");
        const int logoutWidth = desktop.buttonWidth("Log out");
        if (width <= 0 || quit <= 0 || logoutWidth <= 0)
            return false;
        const int quitLeft = width - 16 - quit;
        const int x = logout ? quitLeft - 16 - logoutWidth / 2 : quitLeft + quit / 2;
        return desktop.click(window, x, height - 22);
    }

    static constexpr const char* kEdit = "Dana's edit";
    static constexpr const char* kMade = "Dana's new file";
    fs::path keptFiles() { return client.home().home() / "Quorvia Kept Files"; }
    fs::path notYetKept() { return client.home().appData() / "Not yet kept"; }
    static std::multiset<std::string> contentsBelow(const fs::path& folder)
    {
        std::multiset<std::string> found;
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file())
                found.insert(readTextFile(it->path()));
        return found;
    }
    // Signed in through the view, Dana edits an uploaded "hello.txt" and makes "new.txt" beside
    // it; the service answers both with 503, so both wait to go up.
    void signInWithUnsentWork(std::string& window)
    {
        window = launchUnsigned();
        ASSERT_FALSE(window.empty()) << client.logTail(60) << desktop.diagnostics();
        ASSERT_TRUE(signInThroughTheView(window));
        ASSERT_TRUE(openTenantFolder()) << client.logTail(40);
        ASSERT_TRUE(std::ofstream(drive("Engineering/hello.txt")) << "first words");
        ASSERT_TRUE(waitUntil([&] { return hashOf(documentID("hello.txt")) == md5Hex("first words"); }, 60, 0.2))
            << client.logTail(60);
        auto& service = client.server();
        service.addFault({{"method", "POST"}, {"path", "/api/document/" + documentID("hello.txt")}, {"status", 503}, {"times", 0}});
        service.addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 503}, {"times", 0}});
        const auto since = service.control("GET", "journal")["last"].get<std::uint64_t>();
        ASSERT_TRUE(std::ofstream(drive("Engineering/hello.txt"), std::ios::trunc) << kEdit);
        ASSERT_TRUE(std::ofstream(drive("Engineering/new.txt")) << kMade);
        ASSERT_TRUE(waitUntil(
            [&] {
                std::size_t refused = 0;
                for (const auto& entry : service.journal(since))
                    refused += entry.value("method", "") == "POST" && entry.value("status", 0) == 503 ? 1 : 0;
                return refused >= 2;
            },
            60, 0.2))
            << client.logTail(80);
    }
    void block(const std::string& tenant, const std::string& user, bool blocked)
    {
        client.server().control("POST", "user", {{"tenant", tenant}, {"user", user}, {"blocked", blocked}});
    }
    std::size_t logSays(const std::string& text)
    {
        const auto log = client.logTail(std::size_t(-1));
        std::size_t times = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++times;
        return times;
    }

    // The conflict notification of a file, once shown; null when none.
    nlohmann::json notificationAbout(const std::string& filename)
    {
        for (const auto& shown : desktop.notifications())
            if (shown.value("summary", "").find(filename) != std::string::npos)
                return shown;
        return nullptr;
    }
};

// Sign in through the view, copy files, meet a colleague's version while the upload waits,
// resolve it from the notification's action, log out; sign in again and quit while an upload
// runs. Each ending takes less than ten seconds.
TEST_F(DesktopTest, SignInConflictResolvedFromTheNotificationLogoutAndQuit)
{
    auto window = launchUnsigned();
    ASSERT_FALSE(window.empty()) << "no client window; the client " << (client.running() ? "runs" : "ended")
                                 << "; its output:\n" << readTextFile(client.clientOutput()) << "log:\n" << client.logTail(60)
                                 << desktop.diagnostics() << (screenshot("no-window.png") ? "" : "no screenshot");
    ASSERT_TRUE(signInThroughTheView(window));

    // Files copied onto the drive go up.
    const std::string mine = "Dana's words";
    ASSERT_TRUE(openTenantFolder()) << client.logTail(40);
    for (const char* name : {"hello.txt", "notes.txt"})
        ASSERT_TRUE(std::ofstream(drive(std::string("Engineering/") + name)) << "first words of " << name) << name;
    ASSERT_TRUE(waitUntil([&] { return !documentID("hello.txt").empty() && !documentID("notes.txt").empty(); }, 60, 0.2))
        << client.logTail(60);
    const std::string hello = documentID("hello.txt");
    ASSERT_TRUE(waitUntil([&] { return hashOf(hello) == md5Hex("first words of hello.txt"); }, 60, 0.2));

    // Bob's version arrives while Dana's upload waits at the service.
    holdUploads(true);
    const auto delay = delayTimelineAnswers(30);
    ASSERT_FALSE(delay.empty());
    std::ofstream(drive("Engineering/hello.txt"), std::ios::trunc) << mine;
    ASSERT_TRUE(waitUntil([&] { return heldUploads() == 1; }, kEventDeadlineSeconds, 0.1)) << client.logTail(80);
    colleagueSaves(hello, "Bob's words");
    nlohmann::json notice;
    ASSERT_TRUE(waitUntil([&] { return !(notice = notificationAbout("hello.txt")).is_null(); }, 60, 0.2))
        << client.logTail(120);
    removeFault(delay);
    holdUploads(false, true);

    // The notification names the file and who made the other version, as the service names him,
    // and offers both ends.
    EXPECT_NE(notice["body"].get<std::string>().find("by Bob Example"), std::string::npos) << notice.dump();
    EXPECT_EQ(notice["actions"], (nlohmann::json{"keep-mine", "Keep mine", "take-theirs", "Take theirs"}));
    const std::string copy = "hello (server version 2 of hello).txt";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(drive("Engineering/" + copy)); }, kEventDeadlineSeconds, 0.2))
        << ::testing::PrintToString(namesIn(drive("Engineering")));
    EXPECT_TRUE(screenshot("conflict-row.png"));

    // "Keep mine": Dana's bytes become the service's current version and the copy goes.
    ASSERT_TRUE(desktop.invoke(notice["id"].get<unsigned>(), "keep-mine"));
    ASSERT_TRUE(waitUntil([&] { return hashOf(hello) == md5Hex(mine); }, 60, 0.2)) << client.logTail(80);
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(drive("Engineering/" + copy)); }, kEventDeadlineSeconds, 0.2));
    EXPECT_EQ(contentOf(drive("Engineering/hello.txt")), mine);

    // Log out from the window: the question is readable and Return keeps everything (its
    // default is Cancel); asked again and answered "Log out", the drive goes within ten seconds
    // and the sign-in view comes back.
    ASSERT_TRUE(clickFooter(window, true));
    const auto question = desktop.waitForWindow("Quorvia", 20, window);
    ASSERT_FALSE(question.empty()) << "no logout confirmation";
    EXPECT_GE(desktop.size(question).first, 400) << "the question is a column of words";
    EXPECT_TRUE(screenshot("logout-question.png"));
    ASSERT_EQ(desktop.xdotool({"key", "Return"}).status, 0);
    EXPECT_TRUE(waitUntil([&] { return desktop.window("Quorvia", window).empty(); }, kEventDeadlineSeconds, 0.1)) << "Return left the question open";
    EXPECT_TRUE(isFuseMountedAt(client.mountPath())) << "Return logged out";
    ASSERT_TRUE(clickFooter(window, true));
    const auto dialog = desktop.waitForWindow("Quorvia", 20, window);
    ASSERT_FALSE(dialog.empty()) << "no logout confirmation";
    const auto loggingOut = Clock::now();
    // The dialog holds the keyboard: Tab moves from Cancel to "Log out", space presses it.
    ASSERT_EQ(desktop.xdotool({"key", "Tab"}).status, 0);
    ASSERT_EQ(desktop.xdotool({"key", "space"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return !isFuseMountedAt(client.mountPath()); }, kEventDeadlineSeconds, 0.05))
        << "the drive is still mounted " << secondsSince(loggingOut) << " s after the logout\n" << client.logTail(80);
    ASSERT_TRUE(client.running());
    // The overlay says the logout is done, then gives way to the sign-in view.
    ASSERT_TRUE(waitUntil([&] { return client.logTail(20).find("the sign-in view is shown") != std::string::npos; }, kEventDeadlineSeconds, 0.1))
        << client.logTail(40);
    EXPECT_TRUE(screenshot("signed-out.png"));

    // The sign-in view takes the account again; then a quit while an upload runs ends the
    // client within ten seconds, drive unmounted.
    ASSERT_TRUE(signInThroughTheView(window)) << "the sign-in view did not come back";
    ASSERT_TRUE(openTenantFolder()) << "the drive stayed empty after signing in again\n" << client.logTail(60);
    holdUploads(true);
    std::ofstream(drive("Engineering/running.txt")) << "on its way";
    ASSERT_TRUE(waitUntil([&] { return heldUploads() == 1; }, 60, 0.1)) << client.logTail(80);
    const auto quitting = Clock::now();
    ASSERT_TRUE(clickFooter(window, false));
    ASSERT_TRUE(waitUntil([&] { return !client.running(); }, kEventDeadlineSeconds, 0.05))
        << "the client still runs " << secondsSince(quitting) << " s after Quit\n" << client.logTail(80);
    EXPECT_FALSE(isFuseMountedAt(client.mountPath()));
    holdUploads(false, true);
}

// Dana is blocked in Acme while an edit and a file she made there wait to go up: copies reach the
// kept-files folder without a log out. She then logs out from the window: the question counts
// both as kept elsewhere (the drive no longer shows Acme), and the log out keeps the originals.
TEST_F(DesktopTest, AChosenLogOutWhileAWorkspaceIsHeldKeepsItsUnsentFiles)
{
    std::string window;
    ASSERT_NO_FATAL_FAILURE(signInWithUnsentWork(window));
    const std::string edit = kEdit, made = kMade;
    const auto keptContents = [&] { return contentsBelow(keptFiles()); };
    block(kTenant, "u-acme-dana", true);
    ASSERT_TRUE(waitUntil([&] { return keptContents() == std::multiset<std::string>{edit, made}; }, kEventDeadlineSeconds, 0.2))
        << "copies where Dana reaches them, without a log out\n" << client.logTail(120);
    // The hold's alert names where the copies are; Dana closes it.
    const auto alert = desktop.waitForWindow("Quorvia", 60, window);
    ASSERT_FALSE(alert.empty()) << "no alert of the hold\n" << client.logTail(60);
    EXPECT_TRUE(screenshot("workspace-held.png"));
    ASSERT_EQ(desktop.xdotool({"key", "Return"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return desktop.window("Quorvia", window).empty(); }, kEventDeadlineSeconds, 0.1));

    ASSERT_TRUE(clickFooter(window, true));
    const auto dialog = desktop.waitForWindow("Quorvia", 20, window);
    ASSERT_FALSE(dialog.empty()) << "no logout confirmation";
    EXPECT_TRUE(screenshot("logout-question-held.png"));
    EXPECT_TRUE(waitUntil([&] { return client.logTail(std::size_t(-1)).find("0 file(s) on the drive and 2 elsewhere") != std::string::npos; },
                          kEventDeadlineSeconds, 0.1))
        << "the question counts both as kept\n" << client.logTail(40);
    ASSERT_EQ(desktop.xdotool({"key", "Tab"}).status, 0);
    ASSERT_EQ(desktop.xdotool({"key", "space"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return !isFuseMountedAt(client.mountPath()); }, kEventDeadlineSeconds, 0.1)) << client.logTail(80);
    EXPECT_TRUE(waitUntil([&] { return keptContents() == std::multiset<std::string>{edit, edit, made, made}; }, kEventDeadlineSeconds, 0.2))
        << "the copies of the hold and the originals of the log out\n" << client.logTail(80);
}

// Dana's workspaces refuse her while an edit and a file she made wait to go up, and the kept-files
// folder (a file system of its own) has no room for them: the sign-out leaves them in "Not yet
// kept". Let in again, she signs in (still no room) and logs out from the window: the bytes stay
// where they wait, spared by the log out, and an alert says where.
TEST_F(DesktopTest, AChosenLogOutAfterASignOutWithoutRoomLeavesTheBytesWhereTheyWaitAndSaysWhere)
{
    std::string window;
    ASSERT_NO_FATAL_FAILURE(signInWithUnsentWork(window));
    const std::multiset<std::string> both{kEdit, kMade};
    fs::create_directories(keptFiles());
    ASSERT_EQ(::mount("tmpfs", keptFiles().c_str(), "tmpfs", 0, "size=16k,mode=0700"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{keptFiles()};

    block(kTenant, "u-acme-dana", true);
    block("beta", "u-beta-dana", true);
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(client.home().appData() / kTenant); }, kEventDeadlineSeconds, 0.2))
        << client.logTail(150);
    ASSERT_EQ(contentsBelow(notYetKept()), both) << client.logTail(150);
    const std::string stays = "could not be set aside stays in ";
    EXPECT_TRUE(waitUntil([&] { return logSays(stays) == 1; }, kEventDeadlineSeconds, 0.2))
        << client.logTail(80);

    // Let in again, Dana signs in. The sign-out's alerts are still open, and Return does not
    // close them, nor may a quit meet them yet (the exit then ends in a crash, a fault of its
    // own): the client is killed.
    block(kTenant, "u-acme-dana", false);
    block("beta", "u-beta-dana", false);
    client.kill();
    client.launch(true, desktop.environment());
    ASSERT_TRUE(client.waitForMount(60)) << client.logTail(150);
    window = desktop.waitForWindow("Quorvia", 60);
    ASSERT_FALSE(window.empty()) << client.logTail(60) << desktop.diagnostics();
    EXPECT_EQ(contentsBelow(notYetKept()), both) << client.logTail(150);

    ASSERT_TRUE(clickFooter(window, true));
    const auto dialog = desktop.waitForWindow("Quorvia", 20, window);
    ASSERT_FALSE(dialog.empty()) << "no logout confirmation";
    EXPECT_TRUE(waitUntil([&] { return logSays("0 file(s) on the drive and 2 elsewhere") == 1; }, kEventDeadlineSeconds, 0.1))
        << "the question counts what waits\n" << client.logTail(40);
    ASSERT_EQ(desktop.xdotool({"key", "Tab"}).status, 0);
    ASSERT_EQ(desktop.xdotool({"key", "space"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return !isFuseMountedAt(client.mountPath()); }, kEventDeadlineSeconds, 0.1)) << client.logTail(80);
    EXPECT_EQ(contentsBelow(notYetKept()), both) << client.logTail(80);
    EXPECT_TRUE(contentsBelow(keptFiles()).empty());
    // Said in the log that starts again with the data folder, and told: the question had said
    // the kept-files folder.
    EXPECT_TRUE(waitUntil([&] { return logSays(stays) == 1; }, kEventDeadlineSeconds, 0.2))
        << client.logTail(80);
    EXPECT_FALSE(desktop.waitForWindow("Quorvia", kEventDeadlineSeconds, window).empty()) << "no alert after the logout";
    EXPECT_TRUE(screenshot("logout-not-kept.png"));
}

}  // namespace
}  // namespace quorvia::test
