#include "integration/Timeline/KeptConflictFixture.h"

namespace quorvia::test {
namespace {

// Dana's unsent change of "kept.txt" meets Bob's new version of it.
class ConflictsElsewhereTest : public KeptConflictFixture {};

// The other version is on the service before the client starts; Dana saves before its first
// batch of the timeline, so her upload is still waiting when Bob's version arrives.
TEST_F(ConflictsElsewhereTest, AWaitingUploadAfterARestartIsHeldBackUntilCommitted)
{
    keepOffline();
    // The client has a cursor to go on from after its restart.
    const auto seen = journalEnd();
    rawEntry({{"type", "document-ownership-changed"}, {"details", {{"document-id", "dk"}}}});
    ASSERT_TRUE(twoPollsAfter(seen));
    ASSERT_TRUE(client.stop());
    bobUploads();
    const auto since = journalEnd();
    client.launch(false, clientEnvironment());
    ASSERT_TRUE(client.waitForMount());
    writeContent(kept(), kLocal);
    const auto copy = conflictCopy(2 * kOnePoll + 30);
    ASSERT_FALSE(copy.empty()) << ::testing::PrintToString(namesIn(kept().parent_path())) << client.logTail(120);
    expectConflictShown(copy, kLocal);
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    EXPECT_TRUE(uploadsOfKept(since).empty());

    // An edit during the conflict sends nothing and keeps the new bytes.
    const std::string newer = std::string(kLocal) + ", once more";
    writeContent(kept(), newer);
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    EXPECT_TRUE(uploadsOfKept(since).empty());
    expectConflictShown(copy, newer);

    // The conflict outlives the client.
    restart();
    ASSERT_TRUE(waitUntil([&] { return copies().size() == 1; }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
    expectConflictShown(kept().parent_path() / copies().front(), newer);

    // Commit: one upload, and the service's current version is Dana's latest bytes.
    const auto committed = journalEnd();
    ASSERT_EQ(command("resolve-conflict", "commit", kept().string()).status, 0);
    ASSERT_TRUE(waitUntil([&] { return uploadsOfKept(committed).size() == 1; }, 60, 0.2)) << client.logTail(80);
    ASSERT_TRUE(waitUntil([&] { return keptOnTheService().value("hash", "") == md5Hex(newer); }, kEventDeadlineSeconds, 0.2))
        << keptOnTheService().dump();
    EXPECT_TRUE(waitUntil([&] { return copies().empty(); }, kEventDeadlineSeconds, 0.2));
    EXPECT_EQ(keptOnTheService().value("version", 0), 3);
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    ASSERT_EQ(command("resolve-conflict", "commit", kept().string()).status, 1) << "nothing left to resolve";
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    EXPECT_EQ(uploadsOfKept(committed).size(), 1u);
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(contentOf(kept()), newer);
}

// The timeline's answer leaves before Dana's upload and comes back while the service holds it:
// the running upload is cancelled, and a revert takes Bob's version without a request.
TEST_F(ConflictsElsewhereTest, ARunningUploadIsCancelledAndARevertTakesTheServersVersion)
{
    keepOffline();
    holdUploads(true);
    const auto delay = delayTimelineAnswers(30);
    ASSERT_FALSE(delay.empty());
    const auto since = journalEnd();
    writeContent(kept(), kLocal);
    ASSERT_TRUE(waitUntil([&] { return heldUploads() == 1; }, kEventDeadlineSeconds, 0.1)) << client.logTail(80);
    bobUploads();
    const auto copy = conflictCopy(60);
    ASSERT_FALSE(copy.empty()) << ::testing::PrintToString(namesIn(kept().parent_path())) << client.logTail(120);
    answerTimelineAtOnce(delay);
    // The service never commits the bytes of the cancelled upload.
    holdUploads(false, true);
    ASSERT_TRUE(waitUntil([&] { return uploadsOfKept(since).size() == 1; }, kEventDeadlineSeconds, 0.1));
    expectConflictShown(copy, kLocal);
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    EXPECT_EQ(uploadsOfKept(since).size(), 1u) << "an upload went up again";
    EXPECT_EQ(keptOnTheService().value("hash", ""), md5Hex(kRemote));

    const auto reverted = journalEnd();
    ASSERT_EQ(command("resolve-conflict", "revert", kept().string()).status, 0);
    ASSERT_TRUE(waitUntil([&] { return copies().empty() && contentOf(kept()) == kRemote; }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
    ASSERT_EQ(command("resolve-conflict", "revert", kept().string()).status, 1) << "nothing left to resolve";
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    EXPECT_EQ(clientWrites(reverted), std::vector<nlohmann::json>{});
    EXPECT_EQ(namesIn(kept().parent_path()), std::set<std::string>{"kept.txt"});
    EXPECT_EQ(contentOf(kept()), kRemote);

    // Afterwards the file is an ordinary one again: the next save goes up and stays.
    writeContent(kept(), "after the revert");
    ASSERT_TRUE(waitUntil([&] { return keptOnTheService().value("hash", "") == md5Hex("after the revert"); }, 60, 0.2))
        << client.logTail(80);
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    EXPECT_EQ(contentOf(kept()), "after the revert");
    EXPECT_TRUE(copies().empty());
}

// A file removed and written again (as some editors save) takes the next version number on the
// drive, the number Bob's version gets on the service: Dana's bytes stay hers.
TEST_F(ConflictsElsewhereTest, AFileWrittenAgainKeepsItsBytesBesideTheSameNumberedVersion)
{
    keepOffline();
    holdUploads(true);
    const auto delay = delayTimelineAnswers(30);
    ASSERT_FALSE(delay.empty());
    const auto since = journalEnd();
    ASSERT_TRUE(fs::remove(kept()));
    writeContent(kept(), kLocal);
    ASSERT_TRUE(waitUntil([&] { return heldUploads() == 1; }, kEventDeadlineSeconds, 0.1)) << client.logTail(80);
    bobUploads();
    const auto copy = conflictCopy(60);
    ASSERT_FALSE(copy.empty()) << ::testing::PrintToString(namesIn(kept().parent_path())) << client.logTail(120);
    answerTimelineAtOnce(delay);
    holdUploads(false, true);
    ASSERT_TRUE(waitUntil([&] { return uploadsOfKept(since).size() == 1; }, kEventDeadlineSeconds, 0.1));
    expectConflictShown(copy, kLocal);

    const auto committed = journalEnd();
    ASSERT_EQ(command("resolve-conflict", "commit", kept().string()).status, 0);
    ASSERT_TRUE(waitUntil([&] { return uploadsOfKept(committed).size() == 1; }, 60, 0.2)) << client.logTail(80);
    ASSERT_TRUE(waitUntil([&] { return keptOnTheService().value("hash", "") == md5Hex(kLocal); }, kEventDeadlineSeconds, 0.2))
        << keptOnTheService().dump() << client.logTail(80);
    EXPECT_TRUE(waitUntil([&] { return copies().empty(); }, kEventDeadlineSeconds, 0.2));
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    EXPECT_EQ(contentOf(kept()), kLocal);
    EXPECT_EQ(uploadsOfKept(committed).size(), 1u);
}

}  // namespace
}  // namespace quorvia::test
