#include "integration/Desktop/DesktopConflictScene.h"

#include "Platform/Digest.h"

#include <gtest/gtest.h>

namespace quorvia::test {
namespace {

// Dana saves while the service holds her upload past the client's wait for its answer; Bob's
// version comes in meanwhile and is shown as the conflict's other side. Then the service commits
// Dana's held bytes on top of Bob's version. Bob's words must stay on the drive, in the conflict
// copy, named as Bob's, until Dana chooses; taking them makes them current again.
class LateCommitTest : public ::testing::Test, protected DesktopConflictScene {
protected:
    void SetUp() override { startSignedIn(); }

    std::string newestNoticeAboutHello() const
    {
        const auto notices = noticesAbout("hello.txt");
        return notices.empty() ? std::string() : notices.back().value("body", "");
    }
    std::size_t timelineFetchesSince(std::uint64_t since)
    {
        std::size_t count = 0;
        for (const auto& entry : client.server().journal(since))
            if (entry.value("path", "").ends_with("/timeline") && entry.value("tenant", "") == kTenant)
                ++count;
        return count;
    }
    void holdTimeline(bool on) { client.server().control("POST", "timeline-hold", {{"tenant", kTenant}, {"hold", on}}); }
    std::uint64_t journalEnd() { return client.server().control("GET", "journal")["last"].get<std::uint64_t>(); }
};

TEST_F(LateCommitTest, AVersionOfTheUsersOwnCommittedLateKeepsTheColleaguesVersionInTheConflict)
{
    ASSERT_NO_FATAL_FAILURE(saveFirstVersion());
    const std::string hello = documentID("hello.txt");

    // The service holds Dana's save past the client's wait for its answer; Bob's version comes in.
    ASSERT_NO_FATAL_FAILURE(saveWhileUploadsHeld(kMine));
    colleagueSaves(hello, kBobs);
    ASSERT_TRUE(waitUntil([&] { auto copy = copyOfHello(); return !copy.empty() && contentOf(drive(copy)) == kBobs; }, 180, 0.2))
        << client.logTail(120);
    ASSERT_TRUE(waitUntil([&] { return newestNoticeAboutHello().find("by Bob Example") != std::string::npos; }, kEventDeadlineSeconds, 0.1))
        << newestNoticeAboutHello() << client.logTail(60);

    // The service commits the held bytes on top of Bob's version; the client meets it on the timeline.
    holdUploads(false);
    ASSERT_TRUE(waitUntil([&] { return hashOf(hello) == md5Hex(kMine); }, kEventDeadlineSeconds, 0.1));
    const auto committed = journalEnd();
    ASSERT_TRUE(waitUntil([&] { return timelineFetchesSince(committed) >= 3; }, 60, 0.2)) << client.logTail(60);

    const auto copy = copyOfHello();
    ASSERT_FALSE(copy.empty()) << "the conflict ended without a choice: " << ::testing::PrintToString(namesIn(drive("")))
                               << client.logTail(120);
    EXPECT_EQ(contentOf(drive(copy)), kBobs) << "Bob's words left the drive";
    EXPECT_EQ(contentOf(drive("hello.txt")), kMine);
    const auto notice = newestNoticeAboutHello();
    EXPECT_NE(notice.find("by Bob Example"), std::string::npos) << notice;

    // Taking the other side makes Bob's words current again, on the service and on the drive.
    const auto resolved = commandLine({"--command", "resolve-conflict", "revert", drive("hello.txt").string()});
    ASSERT_EQ(resolved.status, 0) << resolved.output;
    EXPECT_TRUE(waitUntil([&] { return hashOf(hello) == md5Hex(kBobs); }, 60, 0.2)) << client.logTail(80);
    EXPECT_TRUE(waitUntil([&] { return copyOfHello().empty() && contentOf(drive("hello.txt")) == kBobs; }, 60, 0.2))
        << client.logTail(80);
}

// The same late commit with its answer lost, before the client has heard of Bob's version: the
// upload's next attempt finds Dana's bytes already on the service, on top of Bob's version.
TEST_F(LateCommitTest, AVersionOfTheUsersOwnFoundAfterALostAnswerKeepsTheColleaguesVersionInTheConflict)
{
    ASSERT_NO_FATAL_FAILURE(saveFirstVersion());
    const std::string hello = documentID("hello.txt");

    // Nothing of Bob's version reaches the client through its timeline until the upload has ended.
    holdTimeline(true);
    client.server().addFault(
        {{"method", "POST"}, {"path", "/api/document/" + hello}, {"drop-after-commit", true}, {"times", 1}});
    ASSERT_NO_FATAL_FAILURE(saveWhileUploadsHeld(kMine));
    colleagueSaves(hello, kBobs);
    holdUploads(false);
    ASSERT_TRUE(waitUntil([&] { return hashOf(hello) == md5Hex(kMine); }, kEventDeadlineSeconds, 0.1));

    ASSERT_TRUE(waitUntil([&] { auto copy = copyOfHello(); return !copy.empty() && contentOf(drive(copy)) == kBobs; }, 90, 0.2))
        << "Bob's words left the drive: " << ::testing::PrintToString(namesIn(drive(""))) << client.logTail(120);
    EXPECT_EQ(contentOf(drive("hello.txt")), kMine);

    // The timeline's entries of both versions (one batch) leave the conflict as it is, and tell
    // of it: the upload that found it could not say who made version 2.
    const auto released = journalEnd();
    holdTimeline(false);
    ASSERT_TRUE(waitUntil([&] { return timelineFetchesSince(released) >= 3; }, 60, 0.2)) << client.logTail(60);
    EXPECT_TRUE(waitUntil([&] { return newestNoticeAboutHello().find("version 2") != std::string::npos; }, kEventDeadlineSeconds, 0.1))
        << newestNoticeAboutHello() << client.logTail(60);
    const auto copy = copyOfHello();
    ASSERT_FALSE(copy.empty()) << "the conflict ended without a choice" << client.logTail(120);
    EXPECT_EQ(contentOf(drive(copy)), kBobs);
    EXPECT_EQ(contentOf(drive("hello.txt")), kMine);

    // Taking the other side makes Bob's words current again, on the service and on the drive.
    const auto resolved = commandLine({"--command", "resolve-conflict", "revert", drive("hello.txt").string()});
    ASSERT_EQ(resolved.status, 0) << resolved.output;
    EXPECT_TRUE(waitUntil([&] { return hashOf(hello) == md5Hex(kBobs); }, 60, 0.2)) << client.logTail(80);
    EXPECT_TRUE(waitUntil([&] { return copyOfHello().empty() && contentOf(drive("hello.txt")) == kBobs; }, 60, 0.2))
        << client.logTail(80);
}

}  // namespace
}  // namespace quorvia::test
