#include "integration/Desktop/DesktopConflictScene.h"

#include "Platform/Digest.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

// A conflict lives on over restarts of the client; the desktop shows it once all along: each
// start replaces the notification of before (also one a killed client left behind), a quit
// withdraws it, and so does the end of the conflict by another way than the notification. The
// notice names the colleague as the service names him, before and after every start.
class ConflictNoticesTest : public ::testing::Test, protected DesktopConflictScene {
protected:
    void SetUp() override { startSignedIn(); }

    std::string onScreen() const { return ::testing::PrintToString(desktop.onScreen()); }
    // The newest notice about the file names the colleague as the service names Bob, and no
    // notice ever named him by the service's identifier.
    ::testing::AssertionResult namesBob(const std::string& filename) const
    {
        const auto notices = noticesAbout(filename);
        if (notices.empty())
            return ::testing::AssertionFailure() << "no notice about " << filename;
        for (const auto& notice : notices)
            if (notice.value("body", "").find("u-acme-bob") != std::string::npos)
                return ::testing::AssertionFailure() << "named by the identifier: " << notice.dump();
        if (notices.back().value("body", "").find("by Bob Example") == std::string::npos)
            return ::testing::AssertionFailure() << "the newest notice does not name Bob: " << notices.back().dump();
        return ::testing::AssertionSuccess();
    }
};

TEST_F(ConflictNoticesTest, AConflictKeptOverTwoRestartsShowsOneNoticeUntilTheCommandLineResolvesIt)
{
    ASSERT_NO_FATAL_FAILURE(makeConflict());
    ASSERT_TRUE(waitUntil([&] { return !noticesAbout("hello.txt").empty() && desktop.onScreenNow() == 1; }, kEventDeadlineSeconds, 0.1))
        << onScreen() << client.logTail(80);
    const std::string hello = documentID("hello.txt");
    EXPECT_TRUE(waitUntil([&] { return namesBob("hello.txt"); }, kEventDeadlineSeconds, 0.1)) << namesBob("hello.txt") << client.logTail(60);

    // A quit withdraws the notice; the next start shows it again, once.
    ASSERT_TRUE(client.stop(kTenSeconds)) << client.logTail(80);
    EXPECT_EQ(desktop.onScreenNow(), 0u) << "a notice outlived the quit: " << onScreen();
    std::size_t shown = noticesAbout("hello.txt").size();
    ASSERT_NO_FATAL_FAILURE(launchUntilDriveShows(false));
    ASSERT_TRUE(waitUntil([&] { return noticesAbout("hello.txt").size() > shown && desktop.onScreenNow() == 1; }, kEventDeadlineSeconds, 0.1))
        << "the open conflict is not shown after the restart: " << onScreen() << client.logTail(80);
    EXPECT_TRUE(namesBob("hello.txt")) << "after a restart";

    // A client killed without a word leaves its notice; the next start shows the conflict in
    // its place instead of beside it. The kill comes once the client has kept the notice's
    // identifier: the desktop shows a notice before the client hears its answer.
    const unsigned onScreenID = noticesAbout("hello.txt").back()["id"].get<unsigned>();
    ASSERT_TRUE(waitUntil(
        [&] {
            std::ifstream kept(client.home().appData() / "conflict-notices.json");
            const auto saved = nlohmann::json::parse(kept, nullptr, false);
            if (!saved.is_object() || !saved.contains("notices"))
                return false;
            for (const auto& notice : saved["notices"])
                if (notice.value("id", 0u) == onScreenID)
                    return true;
            return false;
        }, kEventDeadlineSeconds, 0.05))
        << "the client never kept the identifier of notice " << onScreenID;
    client.kill();
    ASSERT_TRUE(waitUntil([&] { return !client.running(); }, kEventDeadlineSeconds, 0.05));
    EXPECT_EQ(desktop.onScreenNow(), 1u);
    shown = noticesAbout("hello.txt").size();
    ASSERT_NO_FATAL_FAILURE(launchUntilDriveShows(false));
    ASSERT_TRUE(waitUntil([&] { return noticesAbout("hello.txt").size() > shown; }, kEventDeadlineSeconds, 0.1)) << onScreen() << client.logTail(80);
    const auto current = noticesAbout("hello.txt").back();
    EXPECT_EQ(current["replaces"], current["id"]) << "shown beside the one left behind: " << current.dump();
    EXPECT_EQ(desktop.onScreenNow(), 1u) << onScreen();
    ASSERT_FALSE(copyOfHello().empty()) << "the conflict was lost over the restarts";
    EXPECT_TRUE(namesBob("hello.txt")) << "after a kill and a start";

    // The command line ends the conflict: the notice goes with it.
    const auto resolved = commandLine({"--command", "resolve-conflict", "commit", drive("hello.txt").string()});
    ASSERT_EQ(resolved.status, 0) << resolved.output;
    ASSERT_TRUE(waitUntil([&] { return hashOf(hello) == md5Hex(kMine); }, 60, 0.2)) << client.logTail(80);
    EXPECT_TRUE(waitUntil([&] { return desktop.onScreenNow() == 0; }, kEventDeadlineSeconds, 0.1))
        << "the notice stayed after the conflict ended: " << onScreen() << client.logTail(60);

    // The button of that notice, pressed late, resolves nothing.
    ASSERT_TRUE(desktop.invoke(current["id"].get<unsigned>(), "take-theirs"));
    EXPECT_TRUE(waitUntil([&] { return client.logTail(20).find("shows no open conflict: nothing done") != std::string::npos; }, kEventDeadlineSeconds, 0.1))
        << client.logTail(40);
    EXPECT_EQ(contentOf(drive("hello.txt")), kMine);
    EXPECT_EQ(hashOf(hello), md5Hex(kMine));

    ASSERT_TRUE(client.stop(kTenSeconds)) << client.logTail(80);
    EXPECT_EQ(desktop.onScreenNow(), 0u) << onScreen();
    EXPECT_LE(desktop.mostOnScreenAtOnce(), 1u) << "two notices at once: " << onScreen();
}

// The person deletes the file in conflict: its notice goes with it at once, while the removal
// still waits for the service, and it does not come back once the service has carried it out.
TEST_F(ConflictNoticesTest, DeletingTheFileInConflictWithdrawsItsNoticeAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(makeConflict());
    ASSERT_TRUE(waitUntil([&] { return !noticesAbout("hello.txt").empty() && desktop.onScreenNow() == 1; }, kEventDeadlineSeconds, 0.1))
        << onScreen() << client.logTail(80);
    const std::string hello = documentID("hello.txt");
    const auto slow = delayRemovals(40);

    ASSERT_TRUE(fs::remove(drive("hello.txt")));
    EXPECT_TRUE(waitUntil([&] { return desktop.onScreenNow() == 0; }, kEventDeadlineSeconds, 0.1))
        << "the notice stayed after its file was deleted: " << onScreen() << client.logTail(60);
    EXPECT_TRUE(copyOfHello().empty()) << "the conflict copy stayed beside the deleted file";

    removeFault(slow);
    EXPECT_TRUE(waitUntil([&] { return trashed(hello); }, 90, 0.2)) << client.logTail(60);
    const std::size_t shown = noticesAbout("hello.txt").size();
    ASSERT_TRUE(client.stop(kTenSeconds)) << client.logTail(80);
    ASSERT_NO_FATAL_FAILURE(launchUntilDriveShows(false));
    EXPECT_TRUE(waitUntil([&] { return fs::is_directory(drive("")) && !namesIn(drive("")).empty(); }, kEventDeadlineSeconds, 0.2));
    EXPECT_EQ(noticesAbout("hello.txt").size(), shown) << "the deleted file's conflict was shown again: " << onScreen();
    EXPECT_EQ(desktop.onScreenNow(), 0u) << onScreen();
}

}  // namespace
}  // namespace quorvia::test
