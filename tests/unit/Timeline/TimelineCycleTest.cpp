#include "unit/Timeline/TimelineFixture.h"

#include "CoreLib/FileTransferManager/FTMUpload.h"

using namespace quorvia;
using namespace quorvia::test;

namespace {

class TimelineCycleTest : public TimelineFixture {
public:
    std::shared_ptr<SyncStatusManager> status(const std::string& tenantID)
    {
        return TenantManager::forTenant(tenantID)->statusManager();
    }
    // Runs the main queue for `seconds` of the virtual clock.
    void wait(double seconds) { mainQueue->runUntil([] { return false; }, seconds); }
};

TEST_F(TimelineCycleTest, FreshTenantSearchesAtOnceAndAppliesNothingOld)
{
    PostedNotifications finished(kTimelineProcessingFinishedNotification);
    timeline(kAcme)->startObserving();
    EXPECT_TRUE(timeline(kAcme)->isObserved());
    EXPECT_FALSE(timeline(kAcme)->initialized());
    EXPECT_EQ(takeFetches(kAcme), std::vector<std::optional<std::string>>{std::nullopt});

    // Starting again changes nothing.
    timeline(kAcme)->startObserving();
    EXPECT_TRUE(takeFetches(kAcme).empty());

    // The search's answer is empty (it only sets the cursor): a scheduler follows and releases
    // the drive's commands at once, and the next fetch comes one interval later.
    deliver(kAcme, {});
    ASSERT_TRUE(mainQueue->runUntil([&] { return finished.countFor(kAcme) == 1; }, 1));
    EXPECT_FALSE(status(kAcme)->processingTimeline());
    setCursor(kAcme, "e7");
    wait(THScheduler::kTimelineQueryInterval - 0.5);
    EXPECT_TRUE(takeFetches(kAcme).empty());
    wait(1);
    EXPECT_EQ(takeFetches(kAcme), std::vector<std::optional<std::string>>{"e7"});
}

TEST_F(TimelineCycleTest, StoredCursorFetchesAfterOneIntervalAndHoldsCommandsUntilThatBatch)
{
    setCursor(kAcme, "e42");
    PostedNotifications finished(kTimelineProcessingFinishedNotification);
    timeline(kAcme)->startObserving();
    EXPECT_TRUE(timeline(kAcme)->initialized());
    wait(THScheduler::kTimelineQueryInterval - 0.5);
    EXPECT_TRUE(takeFetches(kAcme).empty());
    EXPECT_EQ(finished.countFor(kAcme), 0u);
    wait(1);
    EXPECT_EQ(takeFetches(kAcme), std::vector<std::optional<std::string>>{"e42"});
    EXPECT_EQ(finished.countFor(kAcme), 0u) << "the first scheduler announces nothing";

    // The batch's handlers run, then its scheduler releases the commands; the status manager's
    // processing ends a second later.
    deliver(kAcme, {entry("e43", "group-deleted", {{"group", "g1"}}), entry("e44", "made-up-type", {})});
    EXPECT_TRUE(status(kAcme)->processingTimeline());
    ASSERT_TRUE(mainQueue->runUntil([&] { return heldRequests(kAcme).size() == 1; }, 2))
        << "the group handler asks for the root containers";
    NotificationCenter::defaultCenter().post(kGetRootIFoldersSuccessNotification, {{"tenant", kAcme}});
    ASSERT_TRUE(mainQueue->runUntil([&] { return finished.countFor(kAcme) == 1; }, 2));
    wait(THScheduler::kTimelineProcessingEndedDelay + 0.1);
    EXPECT_FALSE(status(kAcme)->processingTimeline());
    EXPECT_EQ(finished.countFor(kBeta), 0u);
}

// A kill while a handler works (a removal setting bytes aside) must fetch the entry again at the
// next start: the cursor passes a batch only once all of its handlers are done.
TEST_F(TimelineCycleTest, TheCursorMovesPastABatchOnlyOnceItsHandlersAreDone)
{
    setCursor(kAcme, "e42");
    timeline(kAcme)->startObserving();
    wait(THScheduler::kTimelineQueryInterval + 0.5);
    EXPECT_EQ(takeFetches(kAcme), std::vector<std::optional<std::string>>{"e42"});

    deliver(kAcme, {entry("e43", "group-deleted", {{"group", "g1"}}), entry("e44", "made-up-type", {})});
    ASSERT_TRUE(mainQueue->runUntil([&] { return heldRequests(kAcme).size() == 1; }, 2))
        << "the group handler waits for the root containers";
    EXPECT_EQ(cursor(kAcme), "e42") << "a handler still works";
    NotificationCenter::defaultCenter().post(kGetRootIFoldersSuccessNotification, {{"tenant", kAcme}});
    ASSERT_TRUE(mainQueue->runUntil([&] { return cursor(kAcme) == std::optional<std::string>("e44"); }, 2));
    wait(THScheduler::kTimelineQueryInterval + 0.5);
    EXPECT_EQ(takeFetches(kAcme), std::vector<std::optional<std::string>>{"e44"});
}

TEST_F(TimelineCycleTest, AStopWhileABatchIsPreparedOffTheMainThreadHandlesNothingOfIt)
{
    setCursor(kAcme, "e42");
    timeline(kAcme)->startObserving();
    wait(THScheduler::kTimelineQueryInterval + 0.5);
    EXPECT_EQ(takeFetches(kAcme), std::vector<std::optional<std::string>>{"e42"});

    deliver(kAcme, {entry("e43", "group-deleted", {{"group", "g1"}})});
    timeline(kAcme)->stopObserving();
    ASSERT_TRUE(mainQueue->runUntil([&] { return timeline(kAcme)->queue().operations().empty(); }, 2));
    wait(THScheduler::kTimelineQueryInterval + 1);
    EXPECT_TRUE(heldRequests(kAcme).empty()) << "the group handler never ran";
    EXPECT_TRUE(takeFetches(kAcme).empty()) << "no scheduler of the stopped session fetches";
}

TEST_F(TimelineCycleTest, EmptyBatchStillSchedulesTheNextFetch)
{
    setCursor(kAcme, "e1");
    timeline(kAcme)->startObserving();
    wait(THScheduler::kTimelineQueryInterval + 0.1);
    takeFetches(kAcme);
    PostedNotifications finished(kTimelineProcessingFinishedNotification);
    deliver(kAcme, {});
    EXPECT_FALSE(status(kAcme)->processingTimeline());
    ASSERT_TRUE(mainQueue->runUntil([&] { return finished.countFor(kAcme) == 1; }, 1));
    wait(THScheduler::kTimelineQueryInterval + 0.1);
    EXPECT_EQ(takeFetches(kAcme).size(), 1u);
}

TEST_F(TimelineCycleTest, OtherTenantsAnswersAndFailuresLeaveTheTimelineAlone)
{
    setCursor(kAcme, "e1");
    setCursor(kBeta, "e1");
    timeline(kAcme)->startObserving();
    timeline(kBeta)->startObserving();
    wait(THScheduler::kTimelineQueryInterval + 0.1);
    takeFetches(kAcme);
    takeFetches(kBeta);

    PostedNotifications finished(kTimelineProcessingFinishedNotification);
    // A 400 of one tenant: that tenant alone tries again, announcing each try.
    NotificationCenter::defaultCenter().post(kTimelineFailNotification, {{"tenantID", kBeta}});
    deliver(kBeta, {});  // another tenant's answer reaches acme's observer too
    wait(THScheduler::kTimelineQueryInterval + 0.1);
    EXPECT_EQ(finished.countFor(kAcme), 0u);
    EXPECT_GE(finished.countFor(kBeta), 1u);
    EXPECT_TRUE(takeFetches(kAcme).empty());
    EXPECT_EQ(takeFetches(kBeta), std::vector<std::optional<std::string>>{"e1"});
}

// An upload on its way, sending or waiting, holds no fetch back: its own version is known by
// its bytes, and every other change comes in its usual time.
TEST_F(TimelineCycleTest, UploadsOnTheirWayPostponeNoFetch)
{
    setCursor(kAcme, "e1");
    timeline(kAcme)->startObserving();
    wait(THScheduler::kTimelineQueryInterval + 0.1);
    takeFetches(kAcme);

    auto transfers = std::dynamic_pointer_cast<FileTransferManager>(registry->fileTransferManager());
    auto uploads = transfers->uploadManager();
    auto sending = std::make_shared<TransferRecord>();
    sending->tenantID = kAcme;
    uploads->transfers()[1] = sending;
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "waiting for its next attempt" : "sending");
        sending->waitingForAttempt = waiting;
        deliver(kAcme, {});
        wait(THScheduler::kTimelineQueryInterval + 0.1);
        EXPECT_EQ(takeFetches(kAcme).size(), 1u);
    }
    uploads->transfers().clear();
}

TEST_F(TimelineCycleTest, StopForgetsTheCursorCancelsWaitingHandlersAndRunsWhenStopped)
{
    setCursor(kAcme, "e9");
    timeline(kAcme)->startObserving();
    wait(THScheduler::kTimelineQueryInterval + 0.1);
    takeFetches(kAcme);
    deliver(kAcme, {entry("e10", "group-deleted", {{"group", "g1"}}), entry("e11", "group-deleted", {{"group", "g2"}})});
    ASSERT_TRUE(mainQueue->runUntil([&] { return heldRequests(kAcme).size() == 1; }, 2));

    timeline(kAcme)->stopObserving();
    EXPECT_FALSE(timeline(kAcme)->isObserved());
    EXPECT_FALSE(timeline(kAcme)->initialized());
    EXPECT_FALSE(cursor(kAcme));
    // The running handler ends normally; the queued one and the scheduler leave without work.
    NotificationCenter::defaultCenter().post(kGetRootIFoldersSuccessNotification, {{"tenant", kAcme}});
    ASSERT_TRUE(mainQueue->runUntil([&] { return timeline(kAcme)->queue().operations().empty(); }, 7));
    EXPECT_EQ(heldRequests(kAcme).size(), 1u);
    EXPECT_TRUE(takeFetches(kAcme).empty());

    setCursor(kAcme, "e12");
    timeline(kAcme)->stopObserving();
    EXPECT_FALSE(cursor(kAcme));
}


// A sign-in repaired while a fetch is on its way stops and starts the timeline: the old fetch's
// answer must neither start a second scheduler chain nor bring back the cursor the stop cleared.
TEST_F(TimelineCycleTest, AnswerOfAFetchFromBeforeARestartIsDropped)
{
    setCursor(kAcme, "e42");
    timeline(kAcme)->startObserving();
    wait(THScheduler::kTimelineQueryInterval + 0.1);
    std::shared_ptr<DPTimeline> inFlight;
    for (const auto& operation : provider(kAcme)->getRestActions())
        if (auto fetch = std::dynamic_pointer_cast<DPTimeline>(operation))
            inFlight = fetch;
    ASSERT_TRUE(inFlight);

    timeline(kAcme)->stopObserving();
    timeline(kAcme)->startObserving();
    EXPECT_EQ(takeFetches(kAcme), std::vector<std::optional<std::string>>{std::nullopt}) << "a search of its own";

    auto schedulers = [&] {
        std::size_t count = 0;
        for (const auto& operation : timeline(kAcme)->queue().operations())
            count += std::dynamic_pointer_cast<THScheduler>(operation) && !operation->isCancelled() ? 1 : 0;
        return count;
    };
    inFlight->successBlock()(nullptr, nlohmann::json{{"entries", {entry("e43", "made-up-type", {})}}});
    wait(0.5);
    EXPECT_EQ(schedulers(), 0u);
    EXPECT_FALSE(cursor(kAcme));

    deliver(kAcme, {});
    wait(0.5);
    EXPECT_EQ(schedulers(), 1u);
    wait(THScheduler::kTimelineQueryInterval + 0.1);
    EXPECT_EQ(takeFetches(kAcme).size(), 1u);
}

TEST_F(TimelineCycleTest, IdleTenantsFetchOncePerIntervalEachWhateverTheAnswer)
{
    setCursor(kAcme, "e1");
    setCursor(kBeta, "e1");
    // The drive and the cloud view both start the timelines.
    for (int start = 0; start < 2; ++start)
        for (const auto* tenant : {kAcme, kBeta})
            timeline(tenant)->startObserving();
    wait(THScheduler::kTimelineQueryInterval + 0.1);

    // Each cycle's answer: empty, a batch, or a 400 (retried) for one tenant and not the other.
    enum class Answer { Empty, Batch, BadRequest };
    const std::vector<Answer> cycles = {Answer::Empty, Answer::Empty,      Answer::Batch, Answer::Empty,
                                        Answer::BadRequest, Answer::Empty, Answer::Empty, Answer::BadRequest,
                                        Answer::Empty, Answer::Batch,      Answer::Empty, Answer::Empty};
    int id = 100;
    for (std::size_t cycle = 0; cycle < cycles.size(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(takeFetches(kAcme).size(), 1u);
        ASSERT_EQ(takeFetches(kBeta).size(), 1u);
        switch (cycles[cycle]) {
        case Answer::Empty:
            deliver(kAcme, {});
            break;
        case Answer::Batch:
            deliver(kAcme, {entry("e" + std::to_string(id++), "made-up-type", {})});
            break;
        case Answer::BadRequest:
            NotificationCenter::defaultCenter().post(kTimelineFailNotification, {{"tenantID", kAcme}});
            break;
        }
        deliver(kBeta, {});
        // Nothing sooner than one interval after the answer, then one fetch per tenant.
        wait(THScheduler::kTimelineQueryInterval - 0.3);
        ASSERT_TRUE(takeFetches(kAcme).empty());
        ASSERT_TRUE(takeFetches(kBeta).empty());
        wait(0.6);
    }
}

}  // namespace
