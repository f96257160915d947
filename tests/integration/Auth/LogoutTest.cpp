/*
 * Signs in against the reference service, logs out and checks what is left. The first test follows
 * the order of the steps through the recorder, where notifications, scripted subsystems and the
 * atUnmount hook share one event list, then looks at the disk, the process's descriptors and the
 * manager. The second runs with the file logger, whose folder lies inside the data directory that
 * the logout deletes. Both run the main loop until the success notification has come and the
 * logout operation has finished.
 */
#include "SignInFixture.h"

#include "CoreLib/Base/Logger.h"
#include "Platform/Log.h"
#include "support/LogScan.h"

#include <fstream>
#include <iterator>

#include <unistd.h>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

class LogoutTest : public SignInFixture {
protected:
    void atUnmount() override
    {
        // Runs inside the unmount call, so the event shows the state of the disk at that moment
        // and not at the end of the logout.
        recorder->record(fs::exists(dataDirectory()) ? "data present at unmount" : "data gone at unmount");
    }

    // Descriptors of this process that point into the data directory.
    std::vector<std::string> descriptorsIntoData()
    {
        std::vector<std::string> found;
        const std::string prefix = dataDirectory().string();
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const auto target = fs::read_symlink(entry.path(), error).string();
            // Linux keeps the old path, with " (deleted)" after it, as the link of a file removed
            // while open. The prefix still matches, so a descriptor that outlives its file is
            // found too.
            if (!error && target.rfind(prefix, 0) == 0)
                found.push_back(target);
        }
        return found;
    }

    std::size_t positionOf(const std::string& event)
    {
        auto events = recorder->events();
        // An event that was not recorded gets the position events.size(), behind every recorded
        // one.
        return std::find(events.begin(), events.end(), event) - events.begin();
    }
};

TEST_F(LogoutTest, ReleasesEverythingDeletesTheDataThenUnmountsAndLeavesNoSecretOrDescriptor)
{
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(runUntilFinished(read("t2")));
    // Without a keyring on the test's bus the tokens are in the data directory's secrets file.
    ASSERT_STREQ(SecretStore::shared()->backendName(), "file");
    ASSERT_TRUE(fs::exists(dataDirectory() / "secrets.json"));
    ASSERT_TRUE(fs::exists(dataDirectory() / kGeneralStoreFilename));
    // Without open descriptors at this point, the empty list expected after the logout would prove
    // nothing.
    ASSERT_FALSE(descriptorsIntoData().empty());

    auto logout = auth()->logout();
    // A logout asked for while one is under way joins it: the same operation comes back, and the
    // start is announced once, as the count further down checks.
    EXPECT_EQ(auth()->logout(), logout);
    EXPECT_TRUE(auth()->isLogoutInProcess());
    ASSERT_TRUE(mainLoop->runUntil([&] { return wasPosted(kLogoutSuccessNotification); }, 60));
    ASSERT_TRUE(runUntilFinished(logout));

    const std::vector<std::string> order = {"notification kLogoutStartedNotification",
                                            "fileTransfer.tearDown",
                                            "popover.refreshSyncingState",
                                            "data gone at unmount",
                                            "vfs.unmount",
                                            "notification kVFSUnmountStartedNotification",
                                            "notification kLogoutSuccessNotification"};
    // Each event is compared with its neighbour, so a missing one, placed at the end by
    // positionOf, fails against the recorded event after it. The last event is known to be there
    // from the wait above.
    for (std::size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(positionOf(order[i - 1]), positionOf(order[i])) << order[i - 1] << " before " << order[i];
    EXPECT_EQ(std::count_if(posted.begin(), posted.end(),
                            [](const Notification& n) { return n.name == kLogoutStartedNotification; }),
              1);
    EXPECT_FALSE(fs::exists(dataDirectory()));
    EXPECT_FALSE(fs::exists(dataDirectory() / "secrets.json"));
    EXPECT_THAT(descriptorsIntoData(), ::testing::IsEmpty());
    EXPECT_FALSE(auth()->tokenAccess().has_value());
    EXPECT_TRUE(auth()->clients().empty());
}

// The logout deletes the data directory with the log in it: the log starts again at the same
// place and goes on through the next sign-in.
TEST_F(LogoutTest, TheLogGoesOnAfterTheLogoutDeletedItsFolderAndThroughTheNextSignIn)
{
    const fs::path logs = dataDirectory() / "logs";
    ASSERT_TRUE(Logger::setup(logs, "Quorvia test"));
    // Opens the path anew on each call, so it reads the file that is there now and not one deleted
    // meanwhile. A missing file reads as empty text.
    auto logText = [&] {
        std::ifstream stream(logs / Logger::kLogFilename);
        return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(signIn());
    QV_LOG_WARN(kLogContextCore, "before the logout");
    ASSERT_NE(logText().find("before the logout"), std::string::npos);

    auto logout = auth()->logout();
    ASSERT_TRUE(mainLoop->runUntil([&] { return wasPosted(kLogoutSuccessNotification); }, 60));
    ASSERT_TRUE(runUntilFinished(logout));
    QV_LOG_WARN(kLogContextCore, "after the logout");
    EXPECT_NE(logText().find("after the logout"), std::string::npos);
    // The folder made again must have mode 0700: all rights for the owner, none for group and
    // others.
    EXPECT_EQ(fs::status(dataDirectory()).permissions() & fs::perms::all, fs::perms::owner_all);

    ASSERT_TRUE(signIn());
    QV_LOG_WARN(kLogContextCore, "after the next sign-in");
    const std::string text = logText();
    EXPECT_NE(text.find("after the logout"), std::string::npos);
    EXPECT_NE(text.find("after the next sign-in"), std::string::npos);
    EXPECT_EQ(text.find("before the logout"), std::string::npos) << "the removed file stays removed";
    Logger::shutdown();
    // The fixture's tear-down asks LogScan for leaks, so it is installed again once the file
    // logger is shut down.
    LogScan::install();
}

}  // namespace
}  // namespace quorvia::test
