#include "integration/Transfer/TransferFixture.h"

#include "CoreLib/FileTransferManager/VersionConflict.h"
#include "Platform/Digest.h"

namespace quorvia::test {
namespace {

// A new version of "plan" asks the service what it holds before the bytes go: another user's
// content since the local bytes were taken holds it back as a conflict, a rename does not, and
// bytes the service already holds are not sent again.
class VersionCheckTest : public TransferFixture {
protected:
    static constexpr const char* kBase = "version one";
    static constexpr const char* kLocal = "Ann's words";
    static constexpr const char* kColleague = "Bob's words";

    nlohmann::json documents() const override
    {
        return nlohmann::json::array({{{"id", "plan"}, {"filename", "plan.txt"}, {"content", kBase}, {"folders", {"f1"}}}});
    }
    // The mirror's "plan" as downloaded at version 1, its bytes edited on the drive.
    std::shared_ptr<DBFile> editedPlan()
    {
        auto document = mirrorDocument("plan", "plan.txt", 1);
        document->setDiskVersion(1);
        document->setBase(1, md5Hex(kBase));
        dao->save();
        writeFile(*document->dataFileURL(), kLocal);
        return document->files().front();
    }
    void colleagueUploads()
    {
        server.control("POST", "event",
                       {{"tenant", "t1"}, {"user", "u9"}, {"type", "document-new-version-uploaded"}, {"document-id", "plan"},
                        {"content", kColleague}});
    }
    // The service holds the upload until the colleague's version came in under it; the upload's
    // end, ended without a failure.
    std::optional<UserInfo> uploadWhileTheColleaguesVersionSlipsIn(const std::shared_ptr<DBFile>& file)
    {
        server.control("POST", "hold-uploads", {{"hold", true}});
        transfers->upload(file);
        if (!waitFor([&] { return server.control("GET", "hold-uploads")["waiting"] == 1; }, 30))
            return std::nullopt;
        colleagueUploads();
        server.control("POST", "hold-uploads", {{"hold", false}});
        auto finished = waitForUpload(file);
        if (finished) {
            EXPECT_FALSE(finished->count(kUserInfoError));
        }
        return finished;
    }
    std::size_t acceptedUploads()
    {
        std::size_t accepted = 0;
        for (const auto& entry : journalFor("/api/document/plan"))
            accepted += entry["method"] == "POST" && entry["status"] == 200 ? 1 : 0;
        return accepted;
    }
    void expectConflictWithTheColleague(const std::shared_ptr<DBFile>& file, std::int64_t remoteVersion)
    {
        auto document = file->document();
        ASSERT_TRUE(waitFor([&] { return document->hasConflict(); }, 30));
        EXPECT_EQ(document->remoteConflictVersion(), remoteVersion);
        ASSERT_TRUE(waitFor(
            [&] { return document->conflictDataFileURL() && readFile(*document->conflictDataFileURL()) == kColleague; }, 30));
        EXPECT_EQ(readFile(*document->dataFileURL()), kLocal) << "the local bytes stay";
        EXPECT_FALSE(file->transferFailed());
        EXPECT_TRUE(userNotices.empty()) << "a conflict is no failed upload";
    }
};

TEST_F(VersionCheckTest, AnotherUsersContentHoldsTheNewVersionBack)
{
    colleagueUploads();
    auto file = editedPlan();
    transfers->upload(file);
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    auto error = errorValue(*finished, kUserInfoError);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kQVErrorDomain, kQVErrorVersionConflict));
    expectConflictWithTheColleague(file, 2);
    EXPECT_EQ(acceptedUploads(), 0u);
    EXPECT_EQ(serverContent("plan", 2), kColleague);
}

TEST_F(VersionCheckTest, AColleaguesRenameLetsTheNewVersionGo)
{
    httplib::Client bob("127.0.0.1", server.port());
    auto renamed = bob.Post("/api/document/plan", {{"Authorization", "Bearer " + server.actAs("t1", "u9")}},
                            R"({"action":"rename","params":{"filename":"plan by bob.txt"}})", "application/json");
    ASSERT_TRUE(renamed && renamed->status == 200);
    auto file = editedPlan();
    transfers->upload(file);
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_FALSE(file->document()->hasConflict());
    EXPECT_EQ(file->document()->version(), 3);
    EXPECT_EQ(file->document()->baseVersion(), 3);
    EXPECT_EQ(file->document()->baseHash(), md5Hex(kLocal));
    EXPECT_EQ(serverContent("plan", 3), kLocal);
}

TEST_F(VersionCheckTest, ACommitWhoseAnswerWasLostIsNotSentAgain)
{
    server.addFault({{"method", "POST"}, {"path", "/api/document/plan"}, {"drop-after-commit", true}, {"times", 1}});
    auto file = editedPlan();
    transfers->upload(file);
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_EQ(file->document()->version(), 2);
    EXPECT_EQ(serverDocument("plan")["versions"].size(), 2u) << "one new version, not two";
    EXPECT_EQ(readFile(downloads() / "plan" / "2" / "plan"), kLocal);
    EXPECT_FALSE(file->document()->hasConflict());
}

// The answers that only say "not now", to the question and to the upload alike, are waited out.
TEST_F(VersionCheckTest, TransientAnswersAreNeverFinal)
{
    server.addFault({{"method", "GET"}, {"path", "/api/document/plan"}, {"status", 503}, {"body", "busy"}, {"times", 2}});
    server.addFault({{"method", "POST"}, {"path", "/api/document/plan"}, {"status", 502}, {"body", "busy"}, {"times", 2}});
    auto file = editedPlan();
    transfers->upload(file);
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_EQ(serverContent("plan", 2), kLocal);
    EXPECT_FALSE(file->transferFailed());
    EXPECT_TRUE(userNotices.empty());
}

// The service holds the upload while the colleague's version comes in: the answer skips a version,
// whose content becomes the conflict's other side.
TEST_F(VersionCheckTest, AVersionThatSlippedInWhileTheUploadTravelledIsAConflict)
{
    auto file = editedPlan();
    ASSERT_TRUE(uploadWhileTheColleaguesVersionSlipsIn(file));
    EXPECT_EQ(file->document()->version(), 3);
    expectConflictWithTheColleague(file, 2);
}

// The same, with the commit's answer lost: the next attempt's question finds the local bytes
// already there, over the colleague's version, which must become the conflict's other side.
TEST_F(VersionCheckTest, ACommitWhoseAnswerWasLostOverAColleaguesVersionKeepsItAsTheConflict)
{
    server.addFault({{"method", "POST"}, {"path", "/api/document/plan"}, {"drop-after-commit", true}, {"times", 1}});
    auto file = editedPlan();
    ASSERT_TRUE(uploadWhileTheColleaguesVersionSlipsIn(file));
    EXPECT_EQ(serverDocument("plan")["versions"].size(), 3u) << "the local bytes went once";
    EXPECT_EQ(serverContent("plan", 3), kLocal);
    EXPECT_EQ(file->document()->version(), 3);
    expectConflictWithTheColleague(file, 2);
}

// Under the person's own version 4 lie her earlier bytes, sent by this client as version 3, and
// a colleague's version 2 the client never had: every version down to the base is looked at, so
// the colleague's becomes the conflict's other side.
TEST_F(VersionCheckTest, AColleaguesVersionTwoBelowThePersonsOwnIsAConflict)
{
    constexpr const char* kEarlier = "Ann's first words";
    auto file = editedPlan();
    auto document = file->document();
    colleagueUploads();
    for (const char* content : {kEarlier, kLocal})
        server.control("POST", "event", {{"tenant", "t1"}, {"user", "u1"}, {"type", "document-new-version-uploaded"},
                                         {"document-id", "plan"}, {"content", content}});
    document->addSentHash(md5Hex(kEarlier));
    document->addSentHash(md5Hex(kLocal));
    dao->save();
    int thenRuns = 0;
    const VersionConflict::Before before{1, md5Hex(kBase), document->sentHashes()};
    VersionConflict::ownVersionLanded(document, 4, md5Hex(kLocal), before, *registry, [&] { ++thenRuns; });
    ASSERT_TRUE(waitFor([&] { return thenRuns > 0; }, 120));
    expectConflictWithTheColleague(file, 2);
    EXPECT_EQ(thenRuns, 1);
}

// The person's own version lands over a colleague's version 2 the client never had, met by the
// upload's commit or by the timeline. Fetching version 2 that fails with "not now" is asked again;
// a version gone is final; a conflict recorded meanwhile ends the look. The caller goes on once.
enum class MetBy { Commit, Timeline };
struct VersionBelowRow {
    const char* name;
    MetBy metBy;
    long status;
    int times;  // 0: every fetch of version 2
    bool conflictMeanwhile;
    bool conflictWithTheColleague;
    friend void PrintTo(const VersionBelowRow& row, std::ostream* out) { *out << row.name; }
};

class VersionBelowTest : public VersionCheckTest, public ::testing::WithParamInterface<VersionBelowRow> {};

TEST_P(VersionBelowTest, IsJudgedOnceTheServiceCanTell)
{
    const auto& row = GetParam();
    const std::string below = "/api/document/plan;version=2";
    server.addFault({{"method", "GET"}, {"path", below}, {"status", row.status}, {"body", "busy"}, {"times", row.times}});
    auto fetchesOfBelow = [&] { return journalFor(below).size(); };
    auto file = editedPlan();
    auto document = file->document();

    int thenRuns = 0;
    if (row.metBy == MetBy::Commit) {
        ASSERT_TRUE(uploadWhileTheColleaguesVersionSlipsIn(file));
        EXPECT_EQ(document->version(), 3);
    } else {
        // The service holds the colleague's version 2 and the person's bytes, sent by this
        // client, as version 3; the timeline meets version 3 as the person's own.
        colleagueUploads();
        server.control("POST", "event", {{"tenant", "t1"}, {"user", "u1"}, {"type", "document-new-version-uploaded"},
                                         {"document-id", "plan"}, {"content", kLocal}});
        document->addSentHash(md5Hex(kLocal));
        const VersionConflict::Before before{1, md5Hex(kBase), document->sentHashes()};
        VersionConflict::ownVersionLanded(document, 3, md5Hex(kLocal), before, *registry, [&] { ++thenRuns; });
        if (row.conflictMeanwhile) {
            ASSERT_TRUE(waitFor([&] { return fetchesOfBelow() >= 1; }, 30));
            // The timeline's entry of version 2 recorded it while the fetch waited.
            document->setRemoteConflictVersion(2);
            document->setRemoteConflictFilename("plan.txt");
            dao->save();
        }
        ASSERT_TRUE(waitFor([&] { return thenRuns > 0; }, 120));
    }
    if (row.conflictWithTheColleague) {
        expectConflictWithTheColleague(file, 2);
        EXPECT_GE(fetchesOfBelow(), 2u) << "asked again after \"not now\"";
    } else {
        EXPECT_GE(fetchesOfBelow(), 1u);
        const auto asked = fetchesOfBelow();
        mainQueue->runUntil([] { return false; }, 60);
        EXPECT_EQ(fetchesOfBelow(), asked) << "the look ended";
        EXPECT_EQ(document->remoteConflictVersion(), row.conflictMeanwhile ? std::optional<std::int64_t>(2) : std::nullopt);
        EXPECT_FALSE(document->conflictDataFileURL() && std::filesystem::exists(*document->conflictDataFileURL()));
    }
    if (row.metBy == MetBy::Timeline) {
        EXPECT_EQ(thenRuns, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, VersionBelowTest,
                         ::testing::Values(VersionBelowRow{"CommitFailingOnce", MetBy::Commit, 503, 1, false, true},
                                           VersionBelowRow{"TimelineFailingOnce", MetBy::Timeline, 503, 1, false, true},
                                           VersionBelowRow{"TimelineVersionGone", MetBy::Timeline, 404, 0, false, false},
                                           VersionBelowRow{"TimelineConflictMeanwhile", MetBy::Timeline, 503, 0, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvia::test
