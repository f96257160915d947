#include "integration/Timeline/KeptConflictFixture.h"

#include <iostream>

namespace quorvia::test {
namespace {

// How the service has its bad minutes while Dana's save of "kept.txt" is on its way and Bob
// uploads a version of his own, and in which order it comes back.
enum class Trouble { Unavailable, DroppedConnections, HeldUpload, TimelineBackFirst, UploadsBackFirst };
enum class Choice { Commit, Revert };

struct Crossing {
    const char* name;
    Trouble trouble;
    Choice choice;
};

std::ostream& operator<<(std::ostream& out, const Crossing& row) { return out << row.name; }

// Whoever wins the race, Dana's bytes stay in the file, Bob's show in the conflict copy, and the
// service keeps Bob's version as current until Dana chooses.
class CrossedEditsTest : public KeptConflictFixture, public ::testing::WithParamInterface<Crossing> {
protected:
    std::vector<nlohmann::json> acceptedUploadsOfKept(std::uint64_t since)
    {
        std::vector<nlohmann::json> accepted;
        for (const auto& entry : uploadsOfKept(since))
            if (entry.value("status", 0) == 200)
                accepted.push_back(entry);
        return accepted;
    }
    bool failedAttemptOfKept(std::uint64_t since)
    {
        for (const auto& entry : client.server().journal(since))
            // A request answered by a fault names no user.
            if (entry.value("path", "") == "/api/document/dk" &&
                (entry.value("status", 0) >= 500 || entry.value("dropped", false)))
                return true;
        return false;
    }
    std::string failUploads()
    {
        if (GetParam().trouble == Trouble::DroppedConnections)
            return client.server().addFault({{"method", "POST"}, {"path", "/api/document/dk"}, {"drop", true}, {"times", 0}});
        // The question before the upload and the upload itself.
        return client.server().addFault({{"path", "/api/document/dk"}, {"status", 503}, {"body", "busy"}, {"times", 0}});
    }
    std::string failTimeline()
    {
        return client.server().addFault({{"method", "POST"}, {"path", "*/timeline"}, {"status", 503}, {"times", 0}});
    }
    void removeFault(const std::string& id) { client.server().control("DELETE", "faults/" + id); }
};

TEST_P(CrossedEditsTest, NoVersionIsReplacedUnseen)
{
    const auto& row = GetParam();
    std::cout << "[ case ] " << row.name << std::endl;
    keepOffline();
    const auto since = journalEnd();
    std::string uploads, timeline;
    if (row.trouble == Trouble::HeldUpload) {
        holdUploads(true);
    } else {
        uploads = failUploads();
        if (row.trouble == Trouble::TimelineBackFirst || row.trouble == Trouble::UploadsBackFirst)
            timeline = failTimeline();
    }

    writeContent(kept(), kLocal);
    if (row.trouble == Trouble::HeldUpload)
        ASSERT_TRUE(waitUntil([&] { return heldUploads() == 1; }, kEventDeadlineSeconds, 0.1)) << client.logTail(80);
    else
        ASSERT_TRUE(waitUntil([&] { return failedAttemptOfKept(since); }, kEventDeadlineSeconds, 0.1)) << client.logTail(80);
    bobUploads();

    // The service comes back, in the row's order.
    switch (row.trouble) {
    case Trouble::HeldUpload:
        holdUploads(false);
        break;
    case Trouble::TimelineBackFirst:
        removeFault(timeline);
        ASSERT_TRUE(twoPollsAfter(journalEnd()));
        removeFault(uploads);
        break;
    case Trouble::UploadsBackFirst:
        removeFault(uploads);
        ASSERT_TRUE(waitUntil([&] { return !copies().empty(); }, 60, 0.2)) << client.logTail(120);
        removeFault(timeline);
        break;
    default:
        removeFault(uploads);
        break;
    }

    const auto copy = conflictCopy(90);
    ASSERT_FALSE(copy.empty()) << ::testing::PrintToString(namesIn(kept().parent_path())) << client.logTail(150);
    expectConflictShown(copy, kLocal);
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    expectConflictShown(copy, kLocal);
    if (row.trouble == Trouble::HeldUpload) {
        // Dana's bytes were committed over Bob's while the service held them: Bob's version is
        // the conflict's remote side, and nothing more went up.
        EXPECT_EQ(keptOnTheService().value("hash", ""), md5Hex(kLocal));
        EXPECT_EQ(acceptedUploadsOfKept(since).size(), 1u);
    } else {
        EXPECT_EQ(keptOnTheService().value("hash", ""), md5Hex(kRemote)) << "Bob's version was replaced";
        EXPECT_TRUE(acceptedUploadsOfKept(since).empty());
    }

    const auto resolved = journalEnd();
    if (row.choice == Choice::Commit) {
        ASSERT_EQ(command("resolve-conflict", "commit", kept().string()).status, 0);
        ASSERT_TRUE(waitUntil([&] { return keptOnTheService().value("hash", "") == md5Hex(kLocal); }, 60, 0.2))
            << keptOnTheService().dump() << client.logTail(100);
        EXPECT_TRUE(waitUntil([&] { return copies().empty(); }, kEventDeadlineSeconds, 0.2));
        ASSERT_TRUE(twoPollsAfter(journalEnd()));
        EXPECT_EQ(contentOf(kept()), kLocal);
        EXPECT_LE(acceptedUploadsOfKept(resolved).size(), 1u);
    } else {
        ASSERT_EQ(command("resolve-conflict", "revert", kept().string()).status, 0);
        ASSERT_TRUE(waitUntil([&] { return copies().empty() && contentOf(kept()) == kRemote; }, 60, 0.2)) << client.logTail(100);
        ASSERT_TRUE(waitUntil([&] { return keptOnTheService().value("hash", "") == md5Hex(kRemote); }, 60, 0.2))
            << keptOnTheService().dump() << client.logTail(100);
        ASSERT_TRUE(twoPollsAfter(journalEnd()));
        EXPECT_EQ(contentOf(kept()), kRemote);
        EXPECT_TRUE(copies().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Crossings, CrossedEditsTest,
    ::testing::Values(Crossing{"Unavailable_Commit", Trouble::Unavailable, Choice::Commit},
                      Crossing{"Unavailable_Revert", Trouble::Unavailable, Choice::Revert},
                      Crossing{"DroppedConnections_Commit", Trouble::DroppedConnections, Choice::Commit},
                      Crossing{"HeldUpload_Commit", Trouble::HeldUpload, Choice::Commit},
                      Crossing{"HeldUpload_Revert", Trouble::HeldUpload, Choice::Revert},
                      Crossing{"TimelineAndUploadsFail_TimelineBackFirst", Trouble::TimelineBackFirst, Choice::Commit},
                      Crossing{"TimelineAndUploadsFail_UploadsBackFirst", Trouble::UploadsBackFirst, Choice::Commit}),
    [](const ::testing::TestParamInfo<Crossing>& info) { return std::string(info.param.name); });

// Situations beside the table: a restart on a tenant without timeline entries, and a
// colleague's rename that brings no new content.
class CrossedEditsElsewhereTest : public KeptConflictFixture {};

TEST_F(CrossedEditsElsewhereTest, ARestartOnATenantWithoutTimelineEntriesStillMeetsTheNewerVersion)
{
    keepOffline();
    ASSERT_TRUE(client.stop());
    // The tenant's first timeline entry, made while the client is away.
    bobUploads();
    const auto since = journalEnd();
    client.launch(false, clientEnvironment());
    ASSERT_TRUE(client.waitForMount());
    writeContent(kept(), kLocal);
    const auto copy = conflictCopy(2 * kOnePoll + 30);
    ASSERT_FALSE(copy.empty()) << ::testing::PrintToString(namesIn(kept().parent_path())) << client.logTail(150);
    expectConflictShown(copy, kLocal);
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    EXPECT_EQ(keptOnTheService().value("hash", ""), md5Hex(kRemote));
    EXPECT_TRUE(uploadsOfKept(since).empty());
}

TEST_F(CrossedEditsElsewhereTest, AColleaguesRenameWhileTheUserSavesIsNoConflict)
{
    keepOffline();
    const auto since = journalEnd();
    ASSERT_EQ(api->postJson("document/dk", {{"action", "rename"}, {"params", {{"filename", "kept by bob.txt"}}}}, bob).status, 200);
    writeContent(kept(), kLocal);
    ASSERT_TRUE(waitUntil([&] { return keptOnTheService().value("hash", "") == md5Hex(kLocal); }, 60, 0.2))
        << keptOnTheService().dump() << client.logTail(100);
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    EXPECT_EQ(keptOnTheService().value("version", 0), 3);
    EXPECT_EQ(uploadsOfKept(since).size(), 1u);
    std::vector<std::string> anyCopy;
    for (const auto& name : namesIn(kept().parent_path()))
        if (name.find("server version") != std::string::npos)
            anyCopy.push_back(name);
    EXPECT_TRUE(anyCopy.empty()) << ::testing::PrintToString(anyCopy);
    EXPECT_EQ(contentOf(acme("My Documents/Kept/kept by bob.txt")), kLocal);
}

// A root-container refetch that fails for good ends its handler: the entries after it are still
// applied, and the command queue is not held back by a timeline that stopped.
TEST_F(CrossedEditsElsewhereTest, AFailedRootContainerRefetchLetsTheNextEntriesApply)
{
    hold(true);
    rawEntry({{"type", "user-added-to-group"}, {"creator", kBob}, {"details", {{"user", kDana}, {"group", "g1"}}}});
    created(api->postJson("folders", {{"name", "After the refetch"}, {"collection", "c191"}, {"parent", "none"}}, bob));
    const auto rule = client.server().addFault({{"method", "GET"}, {"path", "/api/collections"}, {"status", 404}, {"times", 0}});
    const auto since = journalEnd();
    hold(false);
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("My Documents")).contains("After the refetch"); }, kEventDeadlineSeconds, 0.2))
        << client.logTail(120);
    bool refused = false;
    for (const auto& entry : client.server().journal(since))
        refused = refused || (entry.value("path", "") == "/api/collections" && entry.value("status", 0) == 404);
    EXPECT_TRUE(refused) << "the refetch was not asked for";
    client.server().control("DELETE", "faults/" + rule);

    // Local changes still go up afterwards.
    writeContent(acme("My Documents/After the refetch/note.txt"), "after");
    ASSERT_TRUE(waitUntil([&] { return !requestsTo(since, "POST", "/api/documents").empty(); }, 60, 0.2)) << client.logTail(80);
}

}  // namespace
}  // namespace quorvia::test
