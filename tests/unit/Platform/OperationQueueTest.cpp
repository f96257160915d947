#include "Platform/Dispatch.h"
#include "Platform/Error.h"
#include "Platform/OperationQueue.h"
#include "support/VirtualMainQueue.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>

using namespace quorvia;
using quorvia::test::waitUntil;

namespace {

// Starts, then stays executing until the test calls finish().
class ManualOperation : public Operation {
public:
    void main() override { ran = true; }
    void finish() { done(); }
    std::atomic<bool> ran{false};
};

// Finishes from another thread a moment after it starts, counting how many run at once.
class CountingOperation : public Operation {
public:
    CountingOperation(std::atomic<int>& running, std::atomic<int>& peak) : running_(running), peak_(peak) {}
    void main() override
    {
        int now = ++running_;
        int seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        globalQueue().async([self = shared_from_this(), this] {
            std::this_thread::yield();
            --running_;
            done();
        });
    }

private:
    std::atomic<int>& running_;
    std::atomic<int>& peak_;
};

int executingCount(const OperationQueue& queue)
{
    int count = 0;
    for (const auto& operation : queue.operations())
        count += operation->isExecuting() ? 1 : 0;
    return count;
}

}  // namespace

TEST(OperationQueue, NeverRunsMoreThanItsMaximum)
{
    for (int width : {1, 2, 5}) {
        OperationQueue queue("TenantManager-test", width);
        std::atomic<int> running{0}, peak{0};
        for (int i = 0; i < 60; ++i)
            queue.addOperation(std::make_shared<CountingOperation>(running, peak));
        queue.waitUntilAllFinished();
        // Reaching the maximum is shown with held slots below; here only the bound.
        EXPECT_LE(peak.load(), width);
        EXPECT_GE(peak.load(), 1);
        EXPECT_EQ(queue.operationCount(), 0u);
    }
}

TEST(OperationQueue, AnOperationHoldsItsSlotUntilDone)
{
    OperationQueue queue("Slots", 2);
    std::vector<std::shared_ptr<ManualOperation>> operations;
    for (int i = 0; i < 3; ++i) {
        operations.push_back(std::make_shared<ManualOperation>());
        queue.addOperation(operations.back());
    }
    ASSERT_TRUE(waitUntil([&] { return operations[0]->ran && operations[1]->ran; }));
    EXPECT_FALSE(operations[2]->isExecuting()) << "main() returned but the slots are still held";
    EXPECT_EQ(executingCount(queue), 2);

    operations[0]->finish();
    operations[0]->finish();  // a second done() changes nothing
    ASSERT_TRUE(waitUntil([&] { return operations[2]->ran.load(); }));
    EXPECT_EQ(queue.operationCount(), 2u);
    EXPECT_EQ(executingCount(queue), 2) << "the second done() freed no further slot";

    operations[1]->finish();
    operations[2]->finish();
    queue.waitUntilAllFinished();
    EXPECT_TRUE(operations[0]->isFinished());
    EXPECT_FALSE(operations[0]->isExecuting());
}

TEST(OperationQueue, DoneTwiceRunsTheCompletionBlockOnce)
{
    auto operation = std::make_shared<ManualOperation>();
    std::atomic<int> completions{0};
    operation->setCompletionBlock([&] { ++completions; });
    OperationQueue queue("Once", 1);
    queue.addOperation(operation);
    ASSERT_TRUE(waitUntil([&] { return operation->ran.load(); }));
    std::thread other([&] { operation->finish(); });
    operation->finish();
    other.join();
    queue.waitUntilAllFinished();
    EXPECT_EQ(completions.load(), 1);
}

TEST(OperationQueue, DependantsWaitUntilTheirDependenciesFinishCancelledOrNot)
{
    OperationQueue queue("Dependencies", 4);
    auto first = std::make_shared<ManualOperation>();
    auto second = std::make_shared<ManualOperation>();
    second->addDependency(first);
    queue.addOperation(second);
    queue.addOperation(first);

    ASSERT_TRUE(waitUntil([&] { return first->ran.load(); }));
    first->cancel();
    EXPECT_FALSE(second->isExecuting()) << "a cancelled operation still running holds its dependants";
    EXPECT_FALSE(second->isReady());

    first->finish();
    ASSERT_TRUE(waitUntil([&] { return second->ran.load(); }));
    second->finish();
    queue.waitUntilAllFinished();

    // A dependency in another queue, added after queueing, counts too.
    OperationQueue other("Other", 1);
    auto elsewhere = std::make_shared<ManualOperation>();
    auto waiting = std::make_shared<ManualOperation>();
    queue.setSuspended(true);
    queue.addOperation(waiting);
    waiting->addDependency(elsewhere);
    queue.setSuspended(false);
    other.addOperation(elsewhere);
    ASSERT_TRUE(waitUntil([&] { return elsewhere->ran.load(); }));
    EXPECT_FALSE(waiting->ran.load());
    elsewhere->finish();
    ASSERT_TRUE(waitUntil([&] { return waiting->ran.load(); }));
    waiting->finish();
    queue.waitUntilAllFinished();
}

// As a tenant's document searches: each waits for every earlier one, across two queues, some
// cancelled while waiting. One finish wakes every waiting queue once per dependant; each must
// still start what became ready, and nothing else.
TEST(OperationQueue, OperationsWaitingForEveryEarlierOneRunOneAtATimeInOrder)
{
    OperationQueue first("Searches", 2), second("More searches", 2);
    first.setSuspended(true);
    second.setSuspended(true);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0}, peak{0};
    std::vector<std::shared_ptr<Operation>> operations;
    for (int index = 0; index < 300; ++index) {
        auto operation = std::make_shared<BlockOperation>([&, index] {
            int now = ++running;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            {
                std::lock_guard lock(mutex);
                order.push_back(index);
            }
            --running;
        });
        for (const auto& earlier : operations)
            operation->addDependency(earlier);
        operations.push_back(operation);
        (index % 2 ? second : first).addOperation(operation);
    }
    std::vector<int> expected;
    for (int index = 0; index < 300; ++index) {
        if (index % 7 == 3)
            operations[static_cast<std::size_t>(index)]->cancel();
        else
            expected.push_back(index);
    }
    second.setSuspended(false);
    first.setSuspended(false);
    first.waitUntilAllFinished();
    second.waitUntilAllFinished();
    for (const auto& operation : operations)
        EXPECT_TRUE(operation->isFinished());
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(peak.load(), 1);
}

TEST(OperationQueue, CancelledOperationsFinishWithoutRunningTheirWork)
{
    OperationQueue queue("Cancel", 1);
    auto running = std::make_shared<ManualOperation>();
    queue.addOperation(running);
    ASSERT_TRUE(waitUntil([&] { return running->ran.load(); }));

    std::vector<std::shared_ptr<ManualOperation>> waiting(3);
    std::atomic<int> completions{0};
    for (auto& operation : waiting) {
        operation = std::make_shared<ManualOperation>();
        operation->setCompletionBlock([&] { ++completions; });
        queue.addOperation(operation);
    }
    queue.cancelAll();
    // Completion blocks run before the queue lets go of the operation: wait for both.
    ASSERT_TRUE(waitUntil([&] { return completions.load() == 3 && queue.operationCount() == 1; }));
    for (auto& operation : waiting) {
        EXPECT_TRUE(operation->isFinished());
        EXPECT_TRUE(operation->isCancelled());
        EXPECT_FALSE(operation->ran.load()) << "main() of a cancelled operation never runs";
    }
    EXPECT_TRUE(running->isCancelled());
    EXPECT_TRUE(running->isExecuting()) << "the running one finishes at its own next step";
    EXPECT_EQ(queue.operations(), std::vector<std::shared_ptr<Operation>>{running});
    running->finish();
    queue.waitUntilAllFinished();
}

TEST(OperationQueue, SuspendedQueueStartsNothingAndRefusesDoubleAdds)
{
    OperationQueue queue("Suspended", 2);
    queue.setSuspended(true);
    std::atomic<int> runs{0};
    auto operation = queue.addOperation([&] { ++runs; });
    EXPECT_THROW(queue.addOperation(operation), QVException);
    OperationQueue other("Other", 1);
    EXPECT_THROW(other.addOperation(operation), QVException);
    EXPECT_EQ(queue.operationCount(), 1u);
    EXPECT_EQ(runs.load(), 0);
    queue.setSuspended(false);
    queue.waitUntilAllFinished();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_THROW(queue.addOperation(operation), QVException);
}

TEST(Operation, IdentifiersAreStableLowerCaseUuids)
{
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        ManualOperation operation;
        auto identifier = operation.identifier();
        EXPECT_TRUE(std::regex_match(identifier, uuid)) << identifier;
        EXPECT_EQ(operation.identifier(), identifier);
        seen.insert(identifier);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Operation, TheBaseWorkIsAbstract)
{
    auto operation = std::make_shared<Operation>();
    try {
        operation->start();
        FAIL();
    } catch (const QVException& e) {
        EXPECT_EQ(e.name(), kQVOperationNotImplementedException);
    }
    // Cancelled before it started, it finishes at once without touching the work.
    auto cancelled = std::make_shared<Operation>();
    cancelled->cancel();
    cancelled->start();
    EXPECT_TRUE(cancelled->isFinished());
}

// An operation whose end reaches back into the queue that ran it, as a transfer operation
// reaches its manager and the manager its queue.
class AskingOperation : public Operation {
public:
    explicit AskingOperation(OperationQueue& queue, std::atomic<bool>& asked) : queue_(queue), asked_(asked) {}
    ~AskingOperation() override
    {
        queue_.operationCount();
        asked_ = true;
    }
    void main() override { done(); }

private:
    OperationQueue& queue_;
    std::atomic<bool>& asked_;
};

TEST(OperationQueue, AnOperationEndingWithItsLastReferenceInTheQueueMayAskTheQueue)
{
    for (bool cancelled : {false, true}) {
        std::atomic<bool> asked{false};
        OperationQueue queue("Asking", 1);
        {
            auto operation = std::make_shared<AskingOperation>(queue, asked);
            if (cancelled)
                operation->cancel();
            queue.addOperation(operation);
        }
        test::HangGuard guard(cancelled ? "a cancelled operation's end" : "an operation's end", 10);
        EXPECT_TRUE(waitUntil([&] { return asked.load(); }, 10)) << (cancelled ? "cancelled" : "run");
        queue.waitUntilAllFinished();
    }
}

// Started on the main thread, in the turn that adds it or frees its slot when that turn is on the
// main thread, and otherwise in a turn of its own.
class MainOperation : public Operation {
public:
    explicit MainOperation(bool inTurn) : inTurn_(inTurn) {}
    bool startsOnMain() const override { return true; }
    bool startsInTurn() const override { return inTurn_; }
    void main() override { startedOnMain = isMainThread(); }
    void finish() { done(); }
    std::atomic<bool> startedOnMain{false};

private:
    const bool inTurn_;
};

TEST(OperationQueue, AnOperationStartingInTurnStartsInTheTurnThatAddsItOrFreesItsSlot)
{
    test::ScopedVirtualMainQueue main;
    OperationQueue queue("InTurn", 1);
    auto first = std::make_shared<MainOperation>(true);
    auto second = std::make_shared<MainOperation>(true);
    auto posted = std::make_shared<MainOperation>(false);
    auto cancelled = std::make_shared<MainOperation>(true);
    queue.addOperation(first);
    EXPECT_TRUE(first->isExecuting()) << "added on the main thread with a slot free";
    queue.addOperation(second);
    EXPECT_FALSE(second->isExecuting()) << "no slot";
    first->finish();
    EXPECT_TRUE(second->isExecuting()) << "the finish on the main thread freed the slot";

    queue.addOperation(posted);
    second->finish();
    EXPECT_FALSE(posted->isExecuting()) << "one that does not start in turn waits for a turn of its own";
    ASSERT_TRUE(main->runUntil([&] { return posted->isExecuting(); }, 1.0));
    EXPECT_TRUE(posted->startedOnMain.load());

    // A cancelled one only passes through start() to finish, in a turn of its own.
    cancelled->cancel();
    queue.addOperation(cancelled);
    EXPECT_FALSE(cancelled->isFinished());
    ASSERT_TRUE(main->runUntil([&] { return cancelled->isFinished(); }, 1.0));

    // From another thread it is posted to the main thread.
    auto fromWorker = std::make_shared<MainOperation>(true);
    posted->finish();
    SerialQueue worker("Worker");
    worker.sync([&] { queue.addOperation(fromWorker); });
    EXPECT_FALSE(fromWorker->isExecuting());
    ASSERT_TRUE(main->runUntil([&] { return fromWorker->isExecuting(); }, 1.0));
    EXPECT_TRUE(fromWorker->startedOnMain.load());
    fromWorker->finish();
    queue.waitUntilAllFinished();
}

// An operation waiting between two attempts lends its slot; asking for it again puts it ahead
// of operations added after it, and it runs its next attempt only once a slot is free. A queue
// one wide keeps its order: there nothing passes one that waits.
TEST(OperationQueue, AnOperationWaitingOutsideItsSlotLetsOthersRunAndRejoinsFirst)
{
    test::ScopedVirtualMainQueue main;
    OperationQueue queue("Lending", 2);
    auto busy = std::make_shared<MainOperation>(true);  // holds the other slot throughout
    auto waiting = std::make_shared<MainOperation>(true);
    auto other = std::make_shared<MainOperation>(true);
    auto later = std::make_shared<MainOperation>(true);
    queue.addOperation(busy);
    queue.addOperation(waiting);
    queue.addOperation(other);
    ASSERT_TRUE(waiting->isExecuting());
    EXPECT_FALSE(other->isExecuting());

    waiting->leaveSlot();
    EXPECT_TRUE(waiting->isOutOfSlot());
    ASSERT_TRUE(main->runUntil([&] { return other->isExecuting(); }, 1.0)) << "the lent slot goes to the next one";
    EXPECT_TRUE(waiting->isExecuting()) << "it still waits, unfinished";

    bool resumed = false;
    waiting->rejoinSlot([&] { resumed = true; });
    queue.addOperation(later);
    main->runUntil([] { return false; }, 0.2);
    EXPECT_FALSE(resumed) << "no slot is free while the other runs";
    other->finish();
    ASSERT_TRUE(main->runUntil([&] { return resumed; }, 1.0));
    EXPECT_FALSE(waiting->isOutOfSlot());
    EXPECT_FALSE(later->isExecuting()) << "the one rejoining goes before one added after it";

    // Finishing while out of its slot frees nothing twice.
    waiting->leaveSlot();
    ASSERT_TRUE(main->runUntil([&] { return later->isExecuting(); }, 1.0));
    waiting->finish();
    auto last = std::make_shared<MainOperation>(true);
    queue.addOperation(last);
    main->runUntil([] { return false; }, 0.2);
    EXPECT_FALSE(last->isExecuting()) << "both slots are held, by `busy` and `later`";
    later->finish();
    ASSERT_TRUE(main->runUntil([&] { return last->isExecuting(); }, 1.0));
    last->finish();
    busy->finish();

    // One wide, the order holds.
    OperationQueue serial("Serial", 1);
    auto first = std::make_shared<MainOperation>(true);
    auto second = std::make_shared<MainOperation>(true);
    serial.addOperation(first);
    serial.addOperation(second);
    first->leaveSlot();
    EXPECT_FALSE(first->isOutOfSlot());
    main->runUntil([] { return false; }, 0.2);
    EXPECT_FALSE(second->isExecuting());
    bool again = false;
    first->rejoinSlot([&] { again = true; });
    EXPECT_TRUE(main->runUntil([&] { return again; }, 1.0));
    first->finish();
    ASSERT_TRUE(main->runUntil([&] { return second->isExecuting(); }, 1.0));
    second->finish();

    // Outside a queue the resume runs at once.
    auto loose = std::make_shared<MainOperation>(true);
    bool ranLoose = false;
    loose->rejoinSlot([&] { ranLoose = true; });
    EXPECT_TRUE(main->runUntil([&] { return ranLoose; }, 1.0));
    queue.waitUntilAllFinished();
    serial.waitUntilAllFinished();
}

// Work an operation runs in a queue of its own (a compound's children) or starts itself lends the
// operation's slot only while all of it waits, and takes the slot back before any of it goes on:
// nested, as a move runs its sequence and the sequence its requests.
TEST(OperationQueue, WorkWaitingInsideAnOperationLendsThatOperationsSlot)
{
    test::ScopedVirtualMainQueue main;
    auto idle = [&] { main->runUntil([] { return false; }, 0.2); };
    OperationQueue tenant("Tenant", 2);
    auto busy = std::make_shared<MainOperation>(true);  // holds the other slot throughout
    auto owner = std::make_shared<MainOperation>(true);
    tenant.addOperation(busy);
    tenant.addOperation(owner);
    ASSERT_TRUE(main->runUntil([&] { return owner->isExecuting(); }, 1.0));
    OperationQueue ownersWork("Owner's work");
    ownersWork.runInSlotOf(owner);
    auto middle = std::make_shared<MainOperation>(true);
    ownersWork.addOperation(middle);
    OperationQueue middlesWork("Middle's work");
    middlesWork.runInSlotOf(middle);
    auto first = std::make_shared<MainOperation>(true), second = std::make_shared<MainOperation>(true);
    middlesWork.addOperation(first);
    middlesWork.addOperation(second);
    ASSERT_TRUE(main->runUntil([&] { return first->isExecuting() && second->isExecuting(); }, 1.0));

    first->leaveSlot();
    idle();
    EXPECT_FALSE(owner->isOutOfSlot()) << "the other child still works in the owner's slot";
    second->leaveSlot();
    ASSERT_TRUE(main->runUntil([&] { return owner->isOutOfSlot(); }, 1.0)) << "all of its work waits";
    EXPECT_TRUE(middle->isOutOfSlot());
    auto other = std::make_shared<MainOperation>(true);
    tenant.addOperation(other);
    ASSERT_TRUE(main->runUntil([&] { return other->isExecuting(); }, 1.0)) << "the lent slot goes to the tenant's next";

    bool firstResumed = false;
    first->rejoinSlot([&] { firstResumed = true; });
    idle();
    EXPECT_FALSE(firstResumed) << "the tenant has no slot free for the owner";
    other->finish();
    ASSERT_TRUE(main->runUntil([&] { return firstResumed; }, 1.0));
    EXPECT_FALSE(owner->isOutOfSlot());
    EXPECT_FALSE(middle->isOutOfSlot());

    // New work for an owner out of its slot waits until the owner has its slot back.
    first->finish();
    ASSERT_TRUE(main->runUntil([&] { return owner->isOutOfSlot(); }, 1.0)) << "the second child still waits";
    auto another = std::make_shared<MainOperation>(true);
    tenant.addOperation(another);
    ASSERT_TRUE(main->runUntil([&] { return another->isExecuting(); }, 1.0));
    auto third = std::make_shared<MainOperation>(true);
    middlesWork.addOperation(third);
    idle();
    EXPECT_FALSE(third->isExecuting());
    another->finish();
    ASSERT_TRUE(main->runUntil([&] { return third->isExecuting(); }, 1.0));

    // Started by the child itself, outside any queue.
    auto started = std::make_shared<MainOperation>(true);
    started->runInSlotOf(third);
    started->start();
    ASSERT_TRUE(started->isExecuting());
    started->leaveSlot();
    ASSERT_TRUE(main->runUntil([&] { return owner->isOutOfSlot(); }, 1.0));
    EXPECT_TRUE(third->isOutOfSlot());
    auto last = std::make_shared<MainOperation>(true);
    tenant.addOperation(last);
    ASSERT_TRUE(main->runUntil([&] { return last->isExecuting(); }, 1.0));
    bool startedResumed = false;
    started->rejoinSlot([&] { startedResumed = true; });
    idle();
    EXPECT_FALSE(startedResumed);
    last->finish();
    ASSERT_TRUE(main->runUntil([&] { return startedResumed; }, 1.0));
    EXPECT_FALSE(third->isOutOfSlot());
    EXPECT_FALSE(owner->isOutOfSlot());

    started->finish();
    third->finish();
    bool secondResumed = false;
    second->rejoinSlot([&] { secondResumed = true; });
    ASSERT_TRUE(main->runUntil([&] { return secondResumed; }, 1.0));
    second->finish();
    middle->finish();
    owner->finish();
    busy->finish();
    for (auto* queue : {&middlesWork, &ownersWork, &tenant})
        ASSERT_TRUE(main->runUntil([&] { return queue->operationCount() == 0; }, 1.0)) << queue->name();
}

// Two transfers hold both slots of a tenant's queue for as long as they send. A read a person
// waits for starts beside them, whether it was marked before it was queued or afterwards (a
// person comes to wait for a read queued for the sync), and so does what it waits for; plain
// work still waits for a slot of its own. Once the person's slots are busy too, the next read
// waits for one of them.
TEST(OperationQueue, ReadsAPersonWaitsForStartBesideTransfersHoldingEverySlot)
{
    OperationQueue queue("TenantManager-lanes", 2);
    std::vector<std::shared_ptr<ManualOperation>> transfers;
    for (int i = 0; i < 2; ++i) {
        transfers.push_back(std::make_shared<ManualOperation>());
        queue.addOperation(transfers.back());
    }
    ASSERT_TRUE(waitUntil([&] { return transfers[0]->ran && transfers[1]->ran; }, 10));
    auto plain = std::make_shared<ManualOperation>();
    queue.addOperation(plain);

    auto listing = std::make_shared<ManualOperation>();
    listing->setPersonWaits();
    queue.addOperation(listing);
    EXPECT_TRUE(waitUntil([&] { return listing->ran.load(); }, 10)) << "marked before it was queued";

    auto earlierSearch = std::make_shared<ManualOperation>();
    queue.addOperation(earlierSearch);
    auto lookup = std::make_shared<ManualOperation>();
    lookup->addDependency(earlierSearch);
    queue.addOperation(lookup);
    lookup->setPersonWaits();
    EXPECT_TRUE(waitUntil([&] { return earlierSearch->ran.load(); }, 10)) << "what the person's read waits for goes first";
    earlierSearch->finish();
    EXPECT_TRUE(waitUntil([&] { return lookup->ran.load(); }, 10)) << "marked once queued";

    auto third = std::make_shared<ManualOperation>();
    third->setPersonWaits();
    queue.addOperation(third);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(third->ran) << "the person's slots are as many as the others";
    EXPECT_FALSE(plain->ran) << "plain work waits for a slot of its own";
    listing->finish();
    EXPECT_TRUE(waitUntil([&] { return third->ran.load(); }, 10));
    EXPECT_FALSE(plain->ran);

    // A transfer that ends frees its slot for the plain work; a person's read also takes it.
    transfers[0]->finish();
    EXPECT_TRUE(waitUntil([&] { return plain->ran.load(); }, 10));
    for (auto& operation : {transfers[1], plain, lookup, third})
        operation->finish();
    queue.waitUntilAllFinished();

    // A queue one wide keeps its order: a person's read waits there like any other.
    OperationQueue serial("Serial", 1);
    auto first = std::make_shared<ManualOperation>();
    serial.addOperation(first);
    ASSERT_TRUE(waitUntil([&] { return first->ran.load(); }, 10));
    auto urgent = std::make_shared<ManualOperation>();
    urgent->setPersonWaits();
    serial.addOperation(urgent);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(urgent->ran);
    first->finish();
    EXPECT_TRUE(waitUntil([&] { return urgent->ran.load(); }, 10));
    urgent->finish();
    serial.waitUntilAllFinished();
}
