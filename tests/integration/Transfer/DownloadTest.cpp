/*
 * Runs downloads against a test service and compares what each one leaves behind: the body on
 * disk, the mirror's record of it, the posted notifications and the service's journal of requests.
 * The usual path is to put a document in the mirror, hand it to the transfer layer, run the main
 * queue until the finish notification arrives, then check those traces. A download is either
 * started at once or put in a queue of five slots, and several tests exist for the difference.
 * Faults set on the service before the download starts slow, refuse or cut off its answers.
 * Because notifications and journal entries pile up, tests that go through several rounds clear
 * them or use a new identifier for each round.
 */
#include "integration/Transfer/TransferFixture.h"

#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/MirrorTypes.h"
#include "Platform/Digest.h"
#include "Platform/OperationQueue.h"
#include "Platform/SerialQueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <sys/xattr.h>

namespace quorvia::test {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
// Documents "q0" to "q19" on the service, 64 KiB each.
constexpr int kQueued = 20;

// The plain number after the letter matters: the ordering test gets it back with
// std::stoi(substr(1)).
std::string q(int i) { return "q" + std::to_string(i); }

// Adds to the shared transfer fixture the documents these tests fetch and the path where a fetched
// body belongs. Tests that need a document in the mirror still have to call mirrorDocument, since
// this list only fills the service.
class DownloadTest : public TransferFixture {
protected:
    nlohmann::json documents() const override
    {
        // An entry gives either its literal content or just a size, for bodies too large to spell
        // out. Tests compare against serverContent, so they do not depend on what such a body
        // consists of.
        auto documents = nlohmann::json::array();
        documents.push_back({{"id", "empty"}, {"filename", "empty.txt"}, {"content", ""}, {"folders", {"f1"}}});
        documents.push_back({{"id", "one"}, {"filename", "one.txt"}, {"content", "x"}, {"folders", {"f1"}}});
        documents.push_back({{"id", "ten"}, {"filename", "ten.txt"}, {"size", 10 * kMiB}, {"folders", {"f1"}}});
        for (int i = 0; i < kQueued; ++i) {
            documents.push_back({{"id", "q" + std::to_string(i)}, {"filename", "q" + std::to_string(i) + ".txt"},
                                 {"size", 64 * 1024}, {"folders", {"f1"}}});
        }
        documents.push_back({{"id", "plan"}, {"filename", "plan.txt"}, {"content", "the plan"}, {"folders", {"f1"}}});
        return documents;
    }

    std::filesystem::path contentOf(const std::string& id, std::int64_t version = 1) const
    {
        // The last part is the identifier, not the filename: version 1 of "plan" is at
        // plan/1/plan, though the document is called plan.txt. Each version has its own folder, so
        // replacing a version never means writing over the older body.
        return downloads() / id / std::to_string(version) / id;
    }

    std::shared_ptr<FTMDownload> downloader() { return transfers->downloadManager(); }
};

TEST_F(DownloadTest, SizesArriveWholeAndTheMirrorRecordsTheVersionOnDisk)
{
    // The braced list deduces only if the three pairs have one type, so 0L and 1L must match
    // std::int64_t. The sizes cover an empty body, a single byte and a body of many pieces.
    for (auto [id, size] : {std::pair{"empty", 0L}, std::pair{"one", 1L}, std::pair{"ten", 10 * kMiB}}) {
        SCOPED_TRACE(id);
        auto document = mirrorDocument(id, std::string(id) + ".txt", 1, size);
        transfers->download(document);
        auto finished = waitForDownload(id);
        ASSERT_TRUE(finished);
        // The finish notification is posted for failures too; success shows only in the error key
        // being absent.
        EXPECT_FALSE(finished->count(kUserInfoError));
        EXPECT_EQ(readFile(contentOf(id)), serverContent(id, 1));
        // The expected size comes from this test's own table, so it also catches a body and a
        // serverContent that are wrong in the same way.
        EXPECT_EQ(std::filesystem::file_size(contentOf(id)), static_cast<std::uintmax_t>(size));
        EXPECT_EQ(document->diskVersion(), 1);
        EXPECT_EQ(document->files().front()->currentSyncStatus(), CurrentSyncStatusSynced);
    }
    EXPECT_TRUE(downloader()->transfers().empty());
    // Nothing was left behind in the data directory but the stores and the content cache.
    for (const auto& entry : std::filesystem::directory_iterator(downloads().parent_path()))
        EXPECT_FALSE(entry.is_regular_file() && entry.path().filename().string().find("download") != std::string::npos)
            << entry.path();
}

TEST_F(DownloadTest, QueuedDownloadsRunFiveAtATime)
{
    // The pause between pieces stretches the bodies so that they overlap. Without it a download
    // could end before the next one starts, and the peak of five would never be seen.
    server.addFault({{"method", "GET"}, {"path", "/api/document/q*"}, {"chunk-delay-ms", 20}, {"times", 0}});
    for (int i = 0; i < 8; ++i)
        transfers->download(mirrorDocument("q" + std::to_string(i), "q" + std::to_string(i) + ".txt"), true);
    EXPECT_EQ(postedNamed(kFtmDocumentDownloadOperationAddedNotification).size(), 8u);
    std::size_t mostAtOnce = 0;
    // Doubles as a sampler: each time waitFor asks, the running transfers are counted before the
    // finishes are checked. The peak is therefore the highest count seen at those moments.
    auto allDone = [&] {
        mostAtOnce = std::max(mostAtOnce, downloader()->transfers().size());
        for (int i = 0; i < 8; ++i)
            if (!downloadFinished("q" + std::to_string(i)))
                return false;
        return true;
    };
    ASSERT_TRUE(waitFor(allDone));
    // Equality checks both directions: 6 would mean the limit is broken, 4 that a slot stays
    // unused while downloads wait.
    EXPECT_EQ(mostAtOnce, 5u);
    // Waited for rather than read at once, because a finish being announced does not mean the
    // count has already dropped.
    EXPECT_TRUE(waitFor([&] { return downloader()->transfersCount() == 0; }));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(readFile(contentOf("q" + std::to_string(i))), serverContent("q" + std::to_string(i), 1));
}

TEST_F(DownloadTest, ALongListWaitsAsIdentifiersCountedAmongTheTransfersAndRunsFiveAtATimeInItsOrder)
{
    server.addFault({{"method", "GET"}, {"path", "/api/document/q*"}, {"chunk-delay-ms", 20}, {"times", 0}});
    for (int i = 0; i < kQueued; ++i)
        transfers->download(mirrorDocument(q(i), q(i) + ".txt"), true);
    EXPECT_EQ(postedNamed(kFtmDocumentDownloadOperationAddedNotification).size(), std::size_t(kQueued));
    // The count must cover the whole list, while fewer than twenty operations exist. The
    // difference is the downloads held only as identifiers, which would be missing from a count
    // taken from the operation queue alone.
    EXPECT_EQ(downloader()->transfersCount(), std::size_t(kQueued));
    EXPECT_LT(downloader()->downloadOperations().operationCount(), std::size_t(kQueued));

    std::size_t mostAtOnce = 0;
    auto allDone = [&] {
        mostAtOnce = std::max(mostAtOnce, downloader()->transfers().size());
        for (int i = 0; i < kQueued; ++i)
            if (!downloadFinished(q(i)))
                return false;
        return true;
    };
    ASSERT_TRUE(waitFor(allDone));
    EXPECT_EQ(mostAtOnce, 5u);
    EXPECT_TRUE(waitFor([&] { return downloader()->transfersCount() == 0; }));

    // The queue starts them in queued order; a download hops to the main thread to start, so
    // only downloads started together (at most the five slots) can swap places.
    std::vector<std::string> started;
    for (const auto& each : postedNamed(kFtmDocumentDownloadStartedNotification))
        started.push_back(stringValue(each.userInfo, kUserInfoDocumentID).value_or(""));
    // Twenty entries here, with each of the twenty names found below, means that every download
    // was announced as started exactly once.
    ASSERT_EQ(started.size(), std::size_t(kQueued));
    for (int i = 0; i < kQueued; ++i) {
        const auto at = std::find(started.begin(), started.end(), q(i));
        ASSERT_NE(at, started.end()) << q(i);
        // Counts the downloads queued before q(i) that started after it. With the order q1, q0, q2
        // the count for q1 is 1, which is allowed; if q19 came first its count would be 19 and the
        // test would fail.
        int earlierStartedLater = 0;
        for (auto later = std::next(at); later != started.end(); ++later)
            earlierStartedLater += std::stoi(later->substr(1)) < i;
        EXPECT_LT(earlierStartedLater, 5) << q(i) << " overtook downloads queued before it";
        EXPECT_EQ(readFile(contentOf(q(i))), serverContent(q(i), 1));
    }
}

TEST_F(DownloadTest, QueuedDownloadsWhoseDocumentsLeftTheMirrorEndWithoutARequest)
{
    // Five run, five wait as operations, the rest as identifiers: every kind of queued download
    // whose document is gone when its turn comes ends without a request.
    server.addFault({{"method", "GET"}, {"path", "/api/document/q*"}, {"chunk-delay-ms", 20}, {"times", 0}});
    std::vector<std::shared_ptr<DBDocument>> queued;
    for (int i = 0; i < kQueued; ++i) {
        queued.push_back(mirrorDocument(q(i), q(i) + ".txt"));
        transfers->download(queued.back(), true);
    }
    // Deleted only after all twenty were asked for, so that the downloads are already queued when
    // their documents disappear. The first five keep theirs because they hold the slots.
    for (int i = 5; i < kQueued; ++i)
        dao->document().deleteObject(queued[i], false);
    dao->save();
    // Drops the test's own references to the deleted documents, so that it is not the test that
    // keeps them alive when their turn comes.
    queued.resize(5);
    // A download leaves the queue before its end is announced behind the file queue's work.
    ASSERT_TRUE(waitFor([&] {
        for (int i = 0; i < 5; ++i)
            if (!downloadFinished(q(i)))
                return false;
        return downloader()->transfersCount() == 0;
    }));
    for (int i = 0; i < kQueued; ++i) {
        SCOPED_TRACE(q(i));
        const bool kept = i < 5;
        // A download whose document is gone posts no finish at all, not even one with an error.
        EXPECT_EQ(downloadFinished(q(i)).has_value(), kept);
        // The semicolon closes the identifier. Without it the path for q1 would also match the
        // requests for q10 to q19.
        EXPECT_EQ(journalFor("/api/document/" + q(i) + ";").size(), kept ? 1u : 0u);
    }
    EXPECT_EQ(postedNamed(kFtmDocumentDownloadStartedNotification).size(), 5u);
}

TEST_F(DownloadTest, CancelledQueuedDownloadsEndWithoutARequestAndThoseWaitingBehindThemStillRun)
{
    auto& queue = downloader()->downloadOperations();
    // Suspended before the first download is asked for, so that no operation can start or finish
    // and the list read below is exactly the set that gets cancelled.
    queue.setSuspended(true);
    for (int i = 0; i < kQueued; ++i)
        transfers->download(mirrorDocument(q(i), q(i) + ".txt"), true);
    const auto cancelled = queue.operations();
    // Guards the point of the test: if every download already had an operation, nobody would be
    // waiting behind the cancelled ones.
    ASSERT_LT(cancelled.size(), std::size_t(kQueued));
    for (const auto& operation : cancelled)
        operation->cancel();
    // Every operation made so far ends on a queue thread without a slot; the downloads still
    // waiting behind them must not be left without anyone to hand them on.
    queue.setSuspended(false);
    ASSERT_TRUE(waitFor([&] { return downloader()->transfersCount() == 0; }));
    for (int i = 0; i < kQueued; ++i) {
        SCOPED_TRACE(q(i));
        // The operations belong to the downloads queued first, so their number is the border. If
        // there were 10, q0 to q9 would have to make no request and q10 to q19 one each. Reading
        // the number from the queue keeps the test independent of how many operations are made
        // ahead.
        const bool ran = i >= int(cancelled.size());
        EXPECT_EQ(journalFor("/api/document/" + q(i) + ";").size(), ran ? 1u : 0u);
        if (ran) {
            EXPECT_EQ(readFile(contentOf(q(i))), serverContent(q(i), 1));
        }
    }
}

// Answers that only say "not now" are retried five seconds apart, and after the third attempt
// at the operations' back-off (5, 6, 11 … seconds) until the service answers: never final.
TEST_F(DownloadTest, TransientAnswersAreRetriedUntilTheServiceAnswers)
{
    struct Case {
        int failures;
        int status;
        double seconds;
    };
    // The seconds are the sum of the waits between attempts. Two failures give 5 + 5 = 10. Five
    // failures give 5 + 5 up to the third attempt, then 5 + 6 + 11, which makes 32.
    for (auto [failures, status, seconds] : {Case{2, 500, 10.0}, Case{5, 503, 32.0}}) {
        SCOPED_TRACE(::testing::Message() << failures << " answers " << status);
        // Finishes, faults and journal entries of the previous round have to go, or the counts
        // below would mix the two cases.
        posted.clear();
        server.clearFaults();
        server.control("DELETE", "journal");
        const std::string id = status == 500 ? "plan" : "one";
        server.addFault({{"method", "GET"}, {"path", "/api/document/" + id + ";*"}, {"status", status}, {"times", failures}});
        auto document = mirrorDocument(id, id + ".txt");
        // Taken from the main queue's clock, which the tests can also advance, so the interval is
        // measured in the same time the retries are scheduled in.
        const double startedAt = mainQueue->now();
        transfers->download(document);
        // The wait must last longer than the back-off being measured, or it would give up before
        // the last attempt.
        auto finished = waitForDownload(id, seconds + 5);
        ASSERT_TRUE(finished);
        EXPECT_NEAR(mainQueue->now() - startedAt, seconds, 1.0);
        EXPECT_FALSE(finished->count(kUserInfoError));
        // Attempts are counted from one and include the one that succeeds: 3 in the first case, 6
        // in the second. The journal must show the same number of requests.
        EXPECT_EQ(integerValue(*finished, "attempt"), failures + 1);
        EXPECT_EQ(journalFor("/api/document/" + id + ";version=").size(), static_cast<std::size_t>(failures + 1));
        EXPECT_EQ(readFile(contentOf(id)), serverContent(id, 1));
    }
}

TEST_F(DownloadTest, ARefusedAnswerFailsAtOnceAndStoresNothing)
{
    // The refusal carries a body of its own, which must not end up on disk as the document's
    // content.
    server.addFault({{"method", "GET"}, {"path", "/api/document/plan;*"}, {"status", 404}, {"body", "gone"}});
    auto document = mirrorDocument("plan", "plan.txt");
    transfers->download(document);
    auto finished = waitForDownload("plan");
    ASSERT_TRUE(finished);
    auto error = errorValue(*finished, kUserInfoError);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kQVErrorDomain, 404));
    EXPECT_EQ(error->userInfo["info"], "Received HTTP status code: 404");
    EXPECT_FALSE(std::filesystem::exists(contentOf("plan")));
    EXPECT_TRUE(document->files().front()->transferFailed());
    // The folder is made before the answer is known, so a failure has to remove it again. That may
    // happen after the finish is announced, hence the wait.
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(downloads() / "plan"); }))
        << "the folder made for the body stays behind";
}

TEST_F(DownloadTest, ABodyWhoseFolderWentAwayWhileItTravelledStillLandsWhole)
{
    // The delay leaves time between the making of the version folder and the arrival of the body,
    // and the folder is removed in that gap.
    server.addFault({{"method", "GET"}, {"path", "/api/document/plan;*"}, {"delay-ms", 500}, {"times", 1}});
    auto document = mirrorDocument("plan", "plan.txt");
    transfers->download(document);
    // Waiting for the folder shows that the download has passed the step that makes it. Removing
    // it earlier would prove nothing, as it would simply be made afterwards.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(downloads() / "plan" / "1"); }));
    std::filesystem::remove_all(downloads() / "plan");
    auto finished = waitForDownload("plan");
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_EQ(readFile(contentOf("plan")), serverContent("plan", 1));
    EXPECT_EQ(document->diskVersion(), 1);
}

TEST_F(DownloadTest, FinishedDocumentsAreBadgedAgainTwoAndFourSecondsLater)
{
    // Keyed by filename because the badges recorded by the finder carry the name, not the
    // identifier. The map's address also serves as the observer's identity when it is removed.
    std::map<std::string, double> finishedAt;
    registry->notificationCenter().addObserver(&finishedAt, kFtmDocumentDownloadFinishedNotification,
                                               [&](const Notification& notification) {
                                                   finishedAt[stringValue(notification.userInfo, "filename").value_or("")] =
                                                       quorvia::mainQueue().now();
                                               });
    // Ends 0.07 s apart: some share their refreshes, some open new ones.
    for (int i = 0; i < 4; ++i) {
        // Even numbers go through the queue and odd ones start at once, so both ways are checked
        // for their later badges.
        transfers->download(mirrorDocument("q" + std::to_string(i), "q" + std::to_string(i) + ".txt"), i % 2 == 0);
        // Each download must have ended before the next is asked for; only then does the advance
        // below space out the ends.
        ASSERT_TRUE(waitFor([&] { return finishedAt.size() == static_cast<std::size_t>(i + 1); }));
        mainQueue->advance(0.07);
    }
    // Five seconds reach past the last document's refresh at 4 seconds, so a missing badge is
    // really missing and not just still due.
    mainQueue->advance(5);
    registry->notificationCenter().removeObserver(&finishedAt);
    for (const auto& [name, at] : finishedAt) {
        SCOPED_TRACE(name);
        // Keeps the badges set more than a second after the document's end, which leaves out the
        // one that belongs to the end itself.
        std::vector<double> late;
        for (const auto& [when, badged] : finder->badges)
            if (badged == name && when > at + 1)
                late.push_back(when - at);
        // Never later than 2 and 4 seconds after the document's own end, and not much earlier.
        ASSERT_EQ(late.size(), 2U);
        // The lower limits allow sharing. With ends exactly 0.07 s apart, a refresh 2.00 s after
        // the first end meets the second document at 1.93 s and the third at 1.86 s, but the
        // fourth at 1.79 s, which is too early. The 1e-9 absorbs rounding in the subtraction.
        EXPECT_LE(late[0], 2.0 + 1e-9);
        EXPECT_GT(late[0], 1.8);
        EXPECT_LE(late[1], 4.0 + 1e-9);
        EXPECT_GT(late[1], 3.8);
    }
}

// A burst larger than one turn's share is refreshed over several turns: every document still once
// at 2 and once at 4 seconds.
TEST_F(DownloadTest, EveryDocumentOfALargeBurstIsBadgedAgain)
{
    std::set<std::string> finished;
    registry->notificationCenter().addObserver(&finished, kFtmDocumentDownloadFinishedNotification,
                                               [&](const Notification& notification) {
                                                   finished.insert(stringValue(notification.userInfo, "filename").value_or(""));
                                               });
    for (int i = 0; i < kQueued; ++i)
        transfers->download(mirrorDocument("q" + std::to_string(i), "q" + std::to_string(i) + ".txt"), true);
    ASSERT_TRUE(waitFor([&] { return finished.size() == kQueued; }));
    registry->notificationCenter().removeObserver(&finished);
    // Taken once the whole burst has ended, so each document's own end is at or before it.
    // Counting badges later than end + 1 relies on the burst ending within about a second; a
    // document that ended earlier would have its first refresh left out.
    const double end = quorvia::mainQueue().now();
    auto lateBadges = [&](const std::string& name) {
        return std::count_if(finder->badges.begin(), finder->badges.end(),
                             [&](const auto& badge) { return badge.second == name && badge.first > end + 1; });
    };
    // At 2.1 seconds the first refresh of each document is past and the second is still ahead, so
    // the count must be exactly 1. The next advance brings the time to 4.1 seconds and the count
    // to 2.
    mainQueue->advance(2.1);
    for (const auto& name : finished)
        EXPECT_EQ(lateBadges(name), 1) << name;
    mainQueue->advance(2.0);
    for (const auto& name : finished)
        EXPECT_EQ(lateBadges(name), 2) << name;
}

TEST_F(DownloadTest, AConnectionDroppedMidBodyIsRetried)
{
    // The connection breaks after 100000 of 10485760 bytes, so the first attempt has already
    // received part of the body.
    server.addFault({{"method", "GET"}, {"path", "/api/document/ten;*"}, {"drop-after-bytes", 100000}});
    auto document = mirrorDocument("ten", "ten.txt", 1, 10 * kMiB);
    transfers->download(document);
    auto finished = waitForDownload("ten");
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_EQ(integerValue(*finished, "attempt"), 2);
    // The retry must not add to what the first attempt received: a whole body appended to it would
    // make 10585760 bytes.
    EXPECT_EQ(std::filesystem::file_size(contentOf("ten")), static_cast<std::uintmax_t>(10 * kMiB));
    EXPECT_EQ(readFile(contentOf("ten")), serverContent("ten", 1));
}

TEST_F(DownloadTest, AnExpiredTokenIsRefreshedAndTheParkedDownloadContinues)
{
    // Makes the token the client still holds invalid, so the first request is answered with 401.
    server.control("POST", "expire-tokens", {{"tenant", "t1"}});
    auto document = mirrorDocument("plan", "plan.txt");
    transfers->download(document);
    auto finished = waitForDownload("plan");
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    // The restart after a refresh is not an attempt of its own.
    EXPECT_EQ(integerValue(*finished, "attempt"), 1);
    EXPECT_GE(refresh->requested, 1);
    EXPECT_EQ(readFile(contentOf("plan")), "the plan");
    // The restart must not show to observers: two requests, but one finish.
    EXPECT_EQ(postedNamed(kFtmDocumentDownloadFinishedNotification).size(), 1u);
    // Holds both requests in the order they were made, the refused one and the one repeated after
    // the refresh.
    auto unauthorized = journalFor("/api/document/plan;");
    ASSERT_EQ(unauthorized.size(), 2u);
    EXPECT_EQ(unauthorized[0]["status"], 401);
    EXPECT_EQ(unauthorized[1]["status"], 200);
}

TEST_F(DownloadTest, ParkedDownloadsFailWhenTheRefreshFailsForGood)
{
    refresh->failForGood = true;
    server.control("POST", "expire-tokens", {{"tenant", "t1"}});
    auto document = mirrorDocument("plan", "plan.txt");
    transfers->download(document, true);
    auto finished = waitForDownload("plan");
    ASSERT_TRUE(finished);
    auto error = errorValue(*finished, kUserInfoError);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kQVErrorDomain, 401));
    // A refresh that fails for good must release the downloads waiting for it. One left parked
    // would never be announced as finished.
    EXPECT_EQ(downloader()->parkedCount("t1"), 0u);
    EXPECT_TRUE(document->files().front()->transferFailed());
    // The queued operation gave its slot back.
    EXPECT_TRUE(waitFor([&] { return downloader()->transfersCount() == 0; }));
}

// Parked until the sign-in is renewed, however long that takes, a download holds no slot and its
// row says why; once renewed it goes on.
TEST_F(DownloadTest, ADownloadParkedUntilTheSignInIsRenewedHoldsNoSlot)
{
    // The refresh neither succeeds nor fails, which keeps the download parked for as long as the
    // test needs.
    refresh->unanswered = true;
    server.control("POST", "expire-tokens", {{"tenant", "t1"}});
    auto document = mirrorDocument("plan", "plan.txt");
    transfers->download(document, true);
    ASSERT_TRUE(waitFor([&] { return downloader()->parkedCount("t1") == 1; }));
    // Parked, the download is still an operation of the queue and still counts there; it has only
    // given up its slot so that others can run.
    const auto operations = downloader()->downloadOperations().operations();
    ASSERT_EQ(operations.size(), 1u);
    EXPECT_TRUE(operations[0]->isOutOfSlot()) << "a parked download holds no slot";
    const auto& rows = downloader()->ledger().transfers();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front()->stateInWords(), "waiting: the sign-in must be renewed");

    // Has to be set before the refresh is asked for again, or that request would stay unanswered
    // too.
    refresh->unanswered = false;
    refresh->refreshTokenForTenant("t1");
    auto finished = waitForDownload("plan");
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_EQ(readFile(contentOf("plan")), "the plan");
    EXPECT_EQ(rows.front()->stateInWords(), "done");
}

TEST_F(DownloadTest, ATokenAlreadyReplacedIsRetriedWithTheCurrentOneAsMinus20005)
{
    server.control("POST", "expire-tokens", {{"tenant", "t1"}});
    auto document = mirrorDocument("plan", "plan.txt");
    transfers->download(document);
    // Renewed elsewhere while the request with the old token is on its way.
    tenant->setTokenAccess(server.actAs("t1", "u1"));
    GeneralStore::daoOf(*registry)->save();
    auto finished = waitForDownload("plan");
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    // Here the repeat counts as an attempt of its own, unlike the restart after a refresh, where
    // the number stays 1.
    EXPECT_EQ(integerValue(*finished, "attempt"), 2);
    EXPECT_EQ(refresh->requested, 0);
    EXPECT_EQ(readFile(contentOf("plan")), "the plan");
}

TEST_F(DownloadTest, OlderVersionsAreRemovedAndAnOccupiedDestinationStaysASuccess)
{
    auto document = mirrorDocument("plan", "plan.txt", 1);
    // Version 7 has the higher number but is removed as well: what counts is being a different
    // version from the one just fetched, not being a smaller one.
    writeFile(downloads() / "plan" / "7" / "plan", "old");
    writeFile(downloads() / "plan" / "3" / "plan", "older");
    transfers->download(document);
    ASSERT_TRUE(waitForDownload("plan"));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(downloads() / "plan"))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"1"});

    // A conflict copy whose version is already on disk: left alone, still a success.
    posted.clear();
    document->setRemoteConflictVersion(1);
    document->setRemoteConflictFilename("plan (server).txt");
    // Differs from the service's content, so a body that was fetched and put in place would be
    // noticed.
    writeFile(contentOf("plan"), "local copy");
    transfers->download(document);
    auto finished = waitForDownload("plan");
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_EQ(readFile(contentOf("plan")), "local copy");
}

// A kill between putting a body in place and the save recording it leaves the record one version
// behind its content, its base on the older bytes. The next start takes the content in place with
// the digest it arrived with; without that digest the version alone stands as the base, never the
// older digest beside the newer version (the next save would meet its own bytes as a conflict).
TEST_F(DownloadTest, ABodyWhoseRecordWasLostToAKillIsTakenWithTheDigestItArrivedWith)
{
    auto document = mirrorDocument("plan", "plan.txt", 1);
    transfers->download(document);
    ASSERT_TRUE(waitForDownload("plan"));
    const std::string arrived = md5Hex(serverContent("plan", 1));
    ASSERT_EQ(document->baseVersion(), 1);
    ASSERT_EQ(document->baseHash(), arrived);
    const std::string attribute = "user.quorvia.arrivedDigest";
    char kept[64] = {};
    // getxattr returns the length of the value: 32 hexadecimal characters of an MD5 digest, stored
    // without a terminating zero.
    ASSERT_EQ(::getxattr(contentOf("plan").c_str(), attribute.c_str(), kept, sizeof(kept)), 32) << "kept on the body";

    const std::string own = md5Hex("bytes this client sent as version 2");
    // The first three values set up the body and the record before the download is asked for; the
    // last two are the base expected afterwards.
    struct Row {
        const char* name;
        bool digestOnTheBody;
        std::int64_t baseBefore;
        std::optional<std::string> hashBefore;
        std::int64_t baseAfter;
        std::optional<std::string> base;
    };
    const std::string older = md5Hex("the bytes of the version before");
    // The order of the rows matters: the second removes the digest from the body and the test
    // never puts it back, so the row that needs it comes first. From version 0 with the older
    // digest, the base becomes 1 with the arrived digest, or 1 with none. In the third row base 2
    // is ahead of the body's version 1 and must stay as it is.
    for (const auto& row : {Row{"the digest on the body", true, 0, older, 1, arrived},
                            Row{"no digest on the body", false, 0, older, 1, std::nullopt},
                            Row{"the base already past it: the user's own later version", false, 2, own, 2, own}}) {
        SCOPED_TRACE(row.name);
        if (!row.digestOnTheBody)
            ::removexattr(contentOf("plan").c_str(), attribute.c_str());
        // The record as the killed run left it.
        document->setDiskVersion(std::nullopt);
        document->setBase(row.baseBefore, row.hashBefore);
        const auto requests = journalFor("/api/document/").size();

        transfers->download(document);
        // Running what is pending is enough, because taking over a body already on disk involves
        // no answer to wait for.
        mainQueue->runPending();
        EXPECT_EQ(journalFor("/api/document/").size(), requests) << "the body in place is not fetched again";
        EXPECT_EQ(document->diskVersion(), 1);
        EXPECT_EQ(document->baseVersion(), row.baseAfter);
        EXPECT_EQ(document->baseHash(), row.base);
    }
}

TEST_F(DownloadTest, ABodyThatCannotBeStoredIsAFailureAndNoVersionIsRecorded)
{
    auto document = mirrorDocument("plan", "plan.txt");
    // A plain file where the version folder has to be.
    writeFile(downloads() / "plan", "in the way");
    transfers->download(document);
    auto finished = waitForDownload("plan");
    ASSERT_TRUE(finished);
    EXPECT_TRUE(errorValue(*finished, kUserInfoError));
    // Recording a version here would make the next download take the body for present and skip
    // fetching it.
    EXPECT_FALSE(document->diskVersion());
    EXPECT_TRUE(document->files().front()->transferFailed());
}

TEST_F(DownloadTest, IdentifiersThatCannotNameAFolderNeverReachTheDisk)
{
    // As a path component, ".." would lead out of the downloads folder and "a/b" would make a
    // nested one, so both have to be refused before a path is built from them.
    for (const std::string id : {"..", "a/b"}) {
        SCOPED_TRACE(id);
        posted.clear();
        auto document = mirrorDocument(id, "evil.txt");
        transfers->download(document, true);
        auto finished = waitForDownload(id);
        // The refusal is still announced like an ordinary failure, so whoever waits for the end
        // gets one.
        ASSERT_TRUE(finished);
        EXPECT_TRUE(errorValue(*finished, kUserInfoError));
        EXPECT_TRUE(document->files().front()->transferFailed());
    }
    EXPECT_TRUE(journalFor("/api/document/").empty());
    // Only "a/b" can be checked this way; the folder that ".." leads to exists in any case.
    EXPECT_FALSE(std::filesystem::exists(downloads() / "a"));
}

TEST_F(DownloadTest, AFileOrDocumentReplacedWhileTheBodyTravelsIsTheOneTheEndUpdates)
{
    // The end reads the mirror as it is then: neither the files nor the record the start read.
    enum class Replaced { File, Document };
    for (auto replaced : {Replaced::File, Replaced::Document}) {
        const std::string id = replaced == Replaced::File ? "q0" : "q1";
        SCOPED_TRACE(id);
        auto document = mirrorDocument(id, id + ".txt");
        auto old = document->files().front();
        transfers->download(document);
        // Confirms that the transfer is already running, so the replacement below happens after
        // the start has read the mirror.
        ASSERT_EQ(downloader()->transfers().size(), 1u);
        if (replaced == Replaced::File) {
            dao->file().deleteObject(old, false);
        } else {
            dao->document().deleteObject(document, false);
            // A new record with the same identifier and version: the end can find it only by
            // looking the identifier up again, not by holding on to the old object.
            document = dao->document().insertNew();
            document->setEntityID(id);
            document->setName(id + ".txt");
            document->setVersion(1);
        }
        auto file = insertFile(*dao, "new-" + id, id + ".txt", folder);
        file->setDocument(document);
        dao->save();

        auto finished = waitForDownload(id);
        ASSERT_TRUE(finished);
        EXPECT_FALSE(finished->count(kUserInfoError));
        EXPECT_EQ(document->diskVersion(), 1);
        EXPECT_EQ(file->currentSyncStatus(), CurrentSyncStatusSynced);
        EXPECT_EQ(readFile(contentOf(id)), serverContent(id, 1));
    }
}

TEST_F(DownloadTest, SkipsNeitherTransferNorAnnounce)
{
    auto document = mirrorDocument("plan", "plan.txt", 2);
    writeFile(downloads() / "plan" / "2" / "plan", "present");
    transfers->download(document, true);
    // Checked before the main queue runs: the version found on disk is recorded during the call
    // itself, even for a download meant for the queue.
    EXPECT_EQ(document->diskVersion(), 2);
    EXPECT_EQ(document->files().front()->currentSyncStatus(), CurrentSyncStatusSynced);
    // The second call takes the direct way, so neither way may announce or request anything when
    // the version is present.
    transfers->download(document);
    mainQueue->runPending();
    EXPECT_TRUE(postedNamed(kFtmDocumentDownloadStartedNotification).empty());
    EXPECT_TRUE(postedNamed(kFtmDocumentDownloadOperationAddedNotification).empty());
    EXPECT_TRUE(journalFor("/api/document/").empty());
}

// A download asked while a file of its document is busy (a drive command of it on its way,
// another transfer) is not started then but once none of the document's files is busy, unless
// the document went into conflict meanwhile: the conflict fetches its other side itself.
TEST_F(DownloadTest, ADownloadAskedWhileItsFileIsBusyRunsOnceNoneOfItsFilesIs)
{
    struct Case {
        const char* id;
        bool conflictMeanwhile;
    };
    auto status = manager->statusManager();
    for (const auto& [id, conflictMeanwhile] : {Case{"plan", false}, Case{"one", true}}) {
        SCOPED_TRACE(id);
        auto document = mirrorDocument(id, std::string(id) + ".txt");
        auto first = document->files().front();
        // A second file of the same document in another place. With two busy files, the test can
        // show that freeing one of them is not enough.
        auto second = insertFile(*dao, std::string("twice-") + id, std::string(id) + ".txt", collection);
        second->setDocument(document);
        dao->save();
        status->push(first->objectID());
        status->push(second->objectID());
        transfers->download(document);
        // Asked for twice while busy, once each way. Further down only one request may appear in
        // the journal, so the two have to be merged.
        transfers->download(document, true);
        mainQueue->runPending();
        status->pop(first->objectID());
        // Gives a download started too early the chance to show itself; the second file is still
        // busy.
        mainQueue->runPending();
        EXPECT_TRUE(journalFor("/api/document/" + std::string(id) + ";").empty());
        EXPECT_FALSE(document->diskVersion());

        if (conflictMeanwhile) {
            document->setRemoteConflictVersion(1);
            dao->save();
        }
        status->pop(second->objectID());
        if (conflictMeanwhile) {
            // The condition is never met, so the queue runs for the full second. Checking at once
            // would miss a request that goes out slightly later.
            mainQueue->runUntil([] { return false; }, 1);
            EXPECT_TRUE(journalFor("/api/document/" + std::string(id) + ";").empty());
            continue;
        }
        ASSERT_TRUE(waitForDownload(id));
        EXPECT_EQ(journalFor("/api/document/" + std::string(id) + ";").size(), 1u);
        EXPECT_EQ(document->diskVersion(), 1);
        EXPECT_EQ(readFile(contentOf(id)), serverContent(id, 1));
    }
}

TEST_F(DownloadTest, WhileMountedTheFinishedDownloadWaitsForTheDriveQueue)
{
    drive->setMounted(true);
    // Atomic because it is written in the block on the drive queue and read by the observer of the
    // finish.
    std::atomic<bool> renamed{false};
    std::promise<void> release;
    // A drive operation queued before the download ends, still running when the body is in.
    drive->queue()->async([&renamed, released = release.get_future().share()] {
        released.wait();
        renamed = true;
    });
    bool renamedFirst = false;
    // Notes at the moment of the finish whether the drive operation was through; reading the flag
    // after the wait would not reveal the order.
    registry->notificationCenter().addObserver(&renamedFirst, kFtmDocumentDownloadFinishedNotification,
                                               [&](const Notification&) { renamedFirst = renamed; });
    auto document = mirrorDocument("plan", "plan.txt");
    transfers->download(document);
    // The version is recorded as soon as the body is in, while the drive queue is still blocked.
    // That separates the record, which does not wait for the drive, from the announcement, which
    // does.
    ASSERT_TRUE(waitFor([&] { return document->diskVersion().has_value(); }));
    EXPECT_FALSE(downloadFinished("plan"));
    release.set_value();
    ASSERT_TRUE(waitForDownload("plan"));
    EXPECT_TRUE(renamedFirst);
    registry->notificationCenter().removeObserver(&renamedFirst);
}

TEST_F(DownloadTest, AQueuedDownloadGivesItsSlotBackBeforeItsAnnouncementWaitsForTheDrive)
{
    drive->setMounted(true);
    std::promise<void> release;
    drive->queue()->async([released = release.get_future().share()] { released.wait(); });
    // Six queued downloads and five slots: the sixth starts only when one of the first five
    // gives its slot back, which must not wait for the drive.
    std::vector<std::shared_ptr<DBDocument>> queued;
    for (int i = 0; i < 6; ++i) {
        queued.push_back(mirrorDocument("q" + std::to_string(i), "q" + std::to_string(i) + ".txt"));
        transfers->download(queued.back(), true);
    }
    auto allIn = [&] {
        return std::all_of(queued.begin(), queued.end(), [](const auto& d) { return d->diskVersion().has_value(); });
    };
    // The wait ends on success or after 60 seconds of real time, and the outcome is asserted only
    // after the drive queue has been released. An assertion placed here would leave the test with
    // that queue still blocked.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    waitFor([&] { return allIn() || std::chrono::steady_clock::now() > giveUp; });
    const bool arrived = allIn();
    release.set_value();
    ASSERT_TRUE(arrived) << "a slot was held until the drive let the announcement through";
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(waitForDownload("q" + std::to_string(i)));
        EXPECT_EQ(readFile(contentOf("q" + std::to_string(i))), serverContent("q" + std::to_string(i), 1));
    }
    EXPECT_TRUE(waitFor([&] { return downloader()->transfersCount() == 0; }));
}

TEST_F(DownloadTest, CancellingARunningDownloadEndsItWithTheCancellation)
{
    server.addFault({{"method", "GET"}, {"path", "/api/document/ten;*"}, {"chunk-delay-ms", 50}});
    auto document = mirrorDocument("ten", "ten.txt", 1, 10 * kMiB);
    transfers->download(document);
    // Progress shows that part of the body has arrived, so the cancellation meets a running
    // transfer and not one about to start.
    ASSERT_TRUE(waitFor([&] { return !postedNamed(kFtmTransferProgressNotification).empty(); }));
    transfers->cancelTransfersFor(document->files().front());
    // A cancelled download still ends with a finish notification. It carries an error and the file
    // is marked as failed, so observers need no separate path for cancellation.
    auto finished = waitForDownload("ten");
    ASSERT_TRUE(finished);
    auto error = errorValue(*finished, kUserInfoError);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -999);
    EXPECT_TRUE(document->files().front()->transferFailed());
}

// A download is counted among the transfers while it runs, queued or started at once by a
// placeholder's open (outside the queue); the Downloads tab shows that count.
class DownloadInFlightTest : public DownloadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DownloadInFlightTest, ARunningDownloadIsCountedUntilItEnds)
{
    const bool queued = GetParam();
    // Slow enough to be seen running: a pause before every piece of the body.
    server.addFault({{"method", "GET"}, {"path", "/api/document/ten*"}, {"chunk-delay-ms", 20}, {"times", 0}});
    transfers->download(mirrorDocument("ten", "ten.txt"), queued);
    ASSERT_TRUE(waitFor([&] { return downloader()->transfers().size() == 1; })) << "the download started";
    // For the direct way this shows that the count does not come from the operation queue alone,
    // since no operation exists there for it.
    EXPECT_EQ(downloader()->transfersCount(), 1u);
    ASSERT_TRUE(waitForDownload("ten").has_value());
    EXPECT_TRUE(waitFor([&] { return downloader()->transfersCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Ways, DownloadInFlightTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Queued" : "Opened"; });

}  // namespace
}  // namespace quorvia::test
