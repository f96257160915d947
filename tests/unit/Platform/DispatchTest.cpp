/*
 * Exercises the queues, timers, debouncer and main-thread calls, mostly on a virtual main queue
 * whose clock moves only when the test drives it. The test's own thread acts as the main thread,
 * so work posted to main waits until the test calls advance, runUntil or runPending. Worker
 * threads are real, and what they share with the test is atomic or behind a mutex. The last tests
 * swap in a main queue run by hand, to control the moment at which posted work is run and dropped.
 */
#include "Platform/Dispatch.h"
#include "Platform/Error.h"
#include "support/VirtualMainQueue.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace quorvia;

namespace {

class Dispatch : public ::testing::Test {
protected:
    // Built before each test body and taken down after it, so a test starts with its own loop and
    // no timers left from another.
    test::ScopedVirtualMainQueue main;
};

// Passes only if the call throws QVException with the illegal-invocation name; another exception
// type goes through to the caller. FAIL returns from the function, which is why this returns void.
template <class F>
void expectRefused(F&& call)
{
    try {
        call();
        FAIL() << "the call was not refused";
    } catch (const QVException& e) {
        EXPECT_EQ(e.name(), kQVIllegalInvocationException);
    }
}

}  // namespace

TEST_F(Dispatch, SerialQueueRunsOneTaskAtATimeInQueueOrder)
{
    SerialQueue queue("Test-Queue");
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> finished{0};

    std::vector<std::thread> producers;
    for (int producer = 0; producer < 4; ++producer) {
        producers.emplace_back([&, producer] {
            for (int i = 0; i < 250; ++i) {
                // The value packs producer and position: 2003 is task 3 of producer 2, taken apart
                // again below by / 1000 and % 1000.
                queue.async([&, value = producer * 1000 + i] {
                    // fetch_add returns the count before this task, so anything but 0 means
                    // another task was still running.
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    EXPECT_TRUE(queue.isCurrent());
                    {
                        std::lock_guard lock(mutex);
                        order.push_back(value);
                    }
                    running.fetch_sub(1);
                    finished.fetch_add(1);
                });
            }
        });
    }
    for (auto& producer : producers)
        producer.join();
    // The producers have been joined, so all 1000 tasks are queued already; this empty block comes
    // after them, and its return means they are done.
    queue.sync([] {});

    EXPECT_EQ(finished.load(), 1000);
    EXPECT_FALSE(overlapped.load());
    // Each producer's tasks ran in the order it queued them.
    std::vector<int> last(4, -1);
    // Only the order within one producer is checked, as the four interleave freely. Starting from
    // -1 lets task 0 pass the first comparison.
    for (int value : order) {
        EXPECT_GT(value % 1000, last[value / 1000]);
        last[value / 1000] = value % 1000;
    }
    EXPECT_EQ(SerialQueue::current(), nullptr);
}

TEST_F(Dispatch, OnMainRunsInlineOnMainAndIsPostedFromElsewhere)
{
    bool ranInline = false;
    onMain([&] { ranInline = true; });
    EXPECT_TRUE(ranInline) << "on the main thread the block runs before onMain returns";

    std::atomic<bool> ranPosted{false};
    std::atomic<bool> postedOnMain{false};
    SerialQueue queue("Worker");
    // The sync returns once onMain has posted its block. The test's thread is the main thread and
    // has not run its loop yet, so the block cannot have run at the check below.
    queue.sync([&] {
        onMain([&] {
            postedOnMain = isMainThread();
            ranPosted = true;
        });
    });
    EXPECT_FALSE(ranPosted.load()) << "from a worker the block waits for the main loop";
    EXPECT_TRUE(main->runUntil([&] { return ranPosted.load(); }, 1.0));
    EXPECT_TRUE(postedOnMain.load());
}

TEST_F(Dispatch, AfterFiresInDueOrderOnTheVirtualClock)
{
    std::vector<std::string> fired;
    const double start = mainQueue().now();
    mainQueue().after(0.5, [&] { fired.push_back("0.5"); });
    mainQueue().after(0.25, [&] { fired.push_back("0.25"); });
    mainQueue().after(0.25, [&] { fired.push_back("0.25 second"); });

    main->advance(0.2);
    EXPECT_TRUE(fired.empty());
    // The clock stands at 0.3: both timers of 0.25 have fired, in the order they were armed, and
    // the one of 0.5 is still waiting.
    main->advance(0.1);
    EXPECT_EQ(fired, (std::vector<std::string>{"0.25", "0.25 second"}));

    double firedAt = 0;
    mainQueue().after(3600, [&] { firedAt = mainQueue().now(); });
    // On the way to the long timer the loop also fires the one due at 0.5, which makes the third
    // entry. The long timer was armed at 0.3, hence 3600.3.
    EXPECT_TRUE(main->runUntil([&] { return firedAt > 0; }, 7200));
    EXPECT_DOUBLE_EQ(firedAt - start, 3600.3) << "an idle loop jumps straight to the next timer";
    EXPECT_EQ(fired.size(), 3u);

    // A condition that never holds uses up the whole limit, so the clock moves on by exactly 10,
    // from 3600.3 to 3610.3.
    EXPECT_FALSE(main->runUntil([] { return false; }, 10));
    EXPECT_DOUBLE_EQ(mainQueue().now() - start, 3610.3);
}

TEST_F(Dispatch, RepeatingTimerTicksUntilStopped)
{
    int ticks = 0;
    std::vector<double> times;
    RepeatingTimer timer(0.25, [&] {
        ++ticks;
        times.push_back(mainQueue().now());
    });
    timer.start();
    // Ticks fall at 0.25, 0.5, 0.75 and 1.0; the first comes one interval after the start, and the
    // tick due at the end of the advance is included.
    main->advance(1.0);
    EXPECT_EQ(ticks, 4);
    EXPECT_DOUBLE_EQ(times.back() - times.front(), 0.75);

    timer.stop();
    main->advance(1.0);
    EXPECT_EQ(ticks, 4);

    RepeatingTimer selfStopping(0.33, [&] {});
    int selfTicks = 0;
    // The block reaches its own timer through this pointer, which must be set before the timer is
    // started.
    RepeatingTimer* handle = nullptr;
    RepeatingTimer stopper(0.33, [&] {
        if (++selfTicks == 2)
            handle->stop();
    });
    handle = &stopper;
    // Counted before the start, so that the comparison below shows whether the stopped timer left
    // an entry in the loop.
    const std::size_t timersBefore = main->timerCount();
    stopper.start();
    // Long enough for the ticks at 0.33 and 0.66; a third would come at 0.99, within the later
    // advance of 5.
    main->advance(0.7);
    EXPECT_EQ(selfTicks, 2) << "stopping from inside the tick cancels the next one";
    EXPECT_EQ(main->timerCount(), timersBefore) << "and leaves nothing armed that would wake the loop";
    main->advance(5.0);
    EXPECT_EQ(selfTicks, 2);
    EXPECT_FALSE(stopper.isRunning());

    // Stopped and started again inside its own tick: one timer runs on, not two.
    int restarts = 0;
    RepeatingTimer* again = nullptr;
    RepeatingTimer restarter(0.25, [&] {
        if (++restarts == 1) {
            again->stop();
            again->start();
        }
    });
    again = &restarter;
    restarter.start();
    // One tick each at 0.25, 0.5, 0.75 and 1.0 makes 4. Had the old timer lived on beside the new
    // one, the last three would count twice and give 7.
    main->advance(1.05);
    EXPECT_EQ(restarts, 4);
    restarter.stop();
}

TEST_F(Dispatch, DebounceCollapsesABurstIntoOneRunAfterTheLastCall)
{
    Debouncer debouncer;
    std::vector<int> runs;
    double ranAt = 0;
    const double start = mainQueue().now();
    for (int i = 0; i < 10; ++i) {
        // Calls come at 0, 0.1 and so on to 0.9, each putting the run off to 0.5 after itself, so
        // only the last one's time, 1.4, is reached.
        debouncer.debounce("kThrottleBlockPersistExeCommands", 0.5, [&, i] {
            runs.push_back(i);
            ranAt = mainQueue().now();
        });
        main->advance(0.1);
    }
    // The clock is at 1.0 here, past the 0.5 at which the first call alone would have run.
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(debouncer.isPending("kThrottleBlockPersistExeCommands"));
    main->advance(1.0);
    EXPECT_EQ(runs, std::vector<int>{9}) << "one run, with the latest block";
    EXPECT_DOUBLE_EQ(ranAt - start, 0.9 + 0.5);
    EXPECT_FALSE(debouncer.isPending("kThrottleBlockPersistExeCommands"));

    // Keys are independent, and cancel drops a pending run.
    int other = 0;
    debouncer.debounce("a", 0.1, [&] { ++other; });
    debouncer.debounce("b", 0.1, [&] { ++other; });
    debouncer.cancel("a");
    main->advance(0.2);
    EXPECT_EQ(other, 1);
}

TEST_F(Dispatch, DebounceRunsWhenTheLastCallAsksWhetherThatIsLaterOrSooner)
{
    Debouncer debouncer;
    // first due, second due (both from the start), when the second call comes
    const struct {
        // The three cases move the run later, bring it forward, and replace it at the same
        // instant; the second call's block must win in each.
        double first, second, secondAt;
    } cases[] = {{0.2, 0.6, 0.1}, {0.8, 0.2, 0.1}, {0.3, 0.3, 0.0}};
    for (const auto& c : cases) {
        std::vector<std::pair<int, double>> runs;
        const double start = mainQueue().now();
        debouncer.debounce("k", c.first, [&] { runs.emplace_back(1, mainQueue().now() - start); });
        main->advance(c.secondAt);
        // The delay counts from the moment of the call, so the time already passed is taken off:
        // due at 0.6 and called at 0.1 gives a delay of 0.5.
        debouncer.debounce("k", c.second - c.secondAt, [&] { runs.emplace_back(2, mainQueue().now() - start); });
        // Goes past both due times in every case, so a first run that was not cancelled would show
        // up as a second entry.
        main->advance(2.0);
        ASSERT_EQ(runs.size(), 1u) << c.first << " then " << c.second;
        EXPECT_EQ(runs[0].first, 2);
        EXPECT_NEAR(runs[0].second, c.second, 1e-9);
    }
}

TEST_F(Dispatch, ThrottleRunsAtMostOncePerInterval)
{
    Debouncer debouncer;
    std::vector<double> runs;
    const double start = mainQueue().now();
    for (int i = 0; i < 10; ++i) {
        // The call at 0 arms a run at 0.5 and the calls before then add nothing. The call at 0.5
        // comes after that run and arms the next, at 1.0. Unlike debounce, later calls do not put
        // the run off.
        debouncer.throttle("reload", 0.5, [&] { runs.push_back(mainQueue().now() - start); });
        main->advance(0.1);
    }
    main->advance(1.0);
    EXPECT_EQ(runs, (std::vector<double>{0.5, 1.0}));
}

TEST_F(Dispatch, SyncOntoItselfIsRefusedNotDeadlocked)
{
    SerialQueue first("First");
    SerialQueue second("Second");

    // The check sits inside the block because the refusal is thrown on the queue's thread, at the
    // inner call.
    first.sync([&] { expectRefused([&] { first.sync([] {}); }); });
    // first waits for second, which may not wait for first.
    first.sync([&] { second.sync([&] { expectRefused([&] { first.sync([] {}); }); }); });

    expectRefused([] { syncOnMain([] {}); });
    // The main thread waits for the queue, so the queue may not wait for the main thread.
    first.sync([] { expectRefused([] { syncOnMain([] {}); }); });

    EXPECT_EQ(first.sync([] { return 42; }), 42);
    // An exception thrown by the block comes out of sync on the calling thread, with its type
    // kept.
    EXPECT_THROW(first.sync([]() -> int { throw std::runtime_error("failed"); }), std::runtime_error);
}

TEST_F(Dispatch, SyncOnMainFromAWorkerReturnsTheResult)
{
    SerialQueue queue("Worker");
    std::atomic<int> result{0};
    // Queued with async because the main thread must stay free to run its loop; if it waited in
    // sync, syncOnMain would be refused. 0 stands for no answer yet and -1 for a block run on the
    // wrong thread.
    queue.async([&] { result = syncOnMain([] { return isMainThread() ? 7 : -1; }); });
    EXPECT_TRUE(main->runUntil([&] { return result.load() != 0; }, 1.0));
    EXPECT_EQ(result.load(), 7);
}

TEST_F(Dispatch, VirtualTimeWaitsForBackgroundWork)
{
    // A slow task on a queue must beat a timer that is due later on the virtual clock: time
    // may not jump while real work is running.
    SerialQueue queue("Slow");
    std::atomic<bool> answered{false};
    bool timedOut = false;
    // If the clock could jump while the task sleeps, the loop would find nothing else to do, go
    // straight to 0.1 and fire this timer first.
    mainQueue().after(0.1, [&] { timedOut = true; });
    queue.async([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // stands for real work
        onMain([&] { answered = true; });
    });
    EXPECT_TRUE(main->runUntil([&] { return answered.load(); }, 5.0));
    EXPECT_FALSE(timedOut);
}

TEST_F(Dispatch, QueueAndGlobalDelaysUseTheMainClock)
{
    SerialQueue queue("Delayed");
    std::atomic<bool> ranOnQueue{false};
    std::atomic<bool> ranOnPool{false};
    const double start = mainQueue().now();
    queue.after(2.0, [&] { ranOnQueue = queue.isCurrent(); });
    globalQueue().after(3.0, [&] { ranOnPool = !isMainThread(); });
    EXPECT_TRUE(main->runUntil([&] { return ranOnQueue && ranOnPool; }, 10));
    // The lower bound shows that the longer delay was kept on the virtual clock, the upper one
    // that the loop ended on its condition and not at its limit.
    EXPECT_GE(mainQueue().now() - start, 3.0);
    EXPECT_LT(mainQueue().now() - start, 10.0);
}

TEST_F(Dispatch, AssertMainRefusesOtherThreads)
{
    EXPECT_NO_THROW(assertMain());
    SerialQueue queue("Worker");
    queue.sync([] { expectRefused([] { assertMain(); }); });
}

TEST(DispatchAcrossLoops, AThrottleArmedOnAReplacedLoopDoesNotBlockItsKey)
{
    Debouncer debouncer;
    {
        // The throttled run is armed on this loop and never fires, since the clock is not advanced
        // before the loop ends.
        test::ScopedVirtualMainQueue first;
        debouncer.throttle("kThrottleBlockRedrawBrowser", 0.5, [] {});
    }  // that loop, with the run it armed, is gone
    test::ScopedVirtualMainQueue second;
    // A key still counted as pending here would swallow each later throttle call, because the run
    // that should release it can no longer come.
    EXPECT_FALSE(debouncer.isPending("kThrottleBlockRedrawBrowser"));
    int runs = 0;
    debouncer.throttle("kThrottleBlockRedrawBrowser", 0.5, [&] { ++runs; });
    second->advance(1.0);
    EXPECT_EQ(runs, 1);
}

namespace {

// A main queue whose posted work the test's thread takes and runs by hand, and drops when it
// chooses: after the waiting thread is done with the answer, as a busy loop may.
class HandRunMainQueue : public MainQueueBackend {
public:
    void post(std::function<void()> fn) override
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
    }
    // Delays are ignored and the clock stands at 0: delayed work simply joins the same line.
    void postAfter(double, std::function<void()> fn) override { post(std::move(fn)); }
    double now() const override { return 0; }

    // Waits for another thread to post, then hands over the oldest work without running it. If the
    // wait ends with nothing posted, the returned function is empty, so callers check it first.
    std::function<void()> take()
    {
        std::function<void()> fn;
        test::waitUntil([&] {
            std::lock_guard lock(mutex_);
            if (posted_.empty())
                return false;
            // Moved out rather than copied, so the queue keeps no hold on the work and the caller
            // alone decides when this one is dropped.
            fn = std::move(posted_.front());
            posted_.pop_front();
            return true;
        });
        return fn;
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
};

// Says on which thread it ended.
class NotedError : public std::runtime_error {
public:
    NotedError(const char* what, std::atomic<std::thread::id>* endedOn) : std::runtime_error(what), endedOn_(endedOn) {}
    NotedError(const NotedError&) = default;
    // Copies share the pointer and each writes on its end, so the value that stays is the thread
    // on which the last one was destroyed.
    ~NotedError() override { endedOn_->store(std::this_thread::get_id()); }

private:
    std::atomic<std::thread::id>* endedOn_;
};

// Puts the hand-run queue in place of the main queue's backend and declares the test's thread the
// main one. The former backend is kept and put back at the end, so later tests do not post into
// this queue.
class SyncOnMainHandOver : public ::testing::Test {
protected:
    SyncOnMainHandOver() : previous_(mainQueue().setBackend(queue)) { setMainThread(); }
    ~SyncOnMainHandOver() override { mainQueue().setBackend(previous_); }

    // Must stay declared before previous_: members are initialised in order of declaration, and
    // the initialiser of previous_ hands this queue to setBackend.
    std::shared_ptr<HandRunMainQueue> queue = std::make_shared<HandRunMainQueue>();

private:
    std::shared_ptr<MainQueueBackend> previous_;
};

}  // namespace

// The exception of work run on the main thread is read by the waiting thread; the main thread
// dropping its copy of the posted work afterwards must not be what frees it, or the race checker
// (blind to the C++ runtime's reference counts) sees the waiting thread's read race the free.
TEST_F(SyncOnMainHandOver, AnExceptionEndsOnTheThreadThatCaughtIt)
{
    std::atomic<std::thread::id> endedOn;
    std::string caught;
    std::atomic<bool> done{false};
    std::thread::id workerId;
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        try {
            syncOnMain([&] { throw NotedError("disk is full", &endedOn); });
        } catch (const std::exception& exception) {
            caught = exception.what();
        }
        done = true;
    });
    auto work = queue->take();
    ASSERT_TRUE(work);
    work();
    // The order matters: the worker has left its catch block before the work is dropped here. If
    // the dropped work still held the exception, it would end on this thread and the last check
    // would fail.
    EXPECT_TRUE(test::waitUntil([&] { return done.load(); }));
    work = nullptr;
    worker.join();
    EXPECT_EQ(caught, "disk is full");
    EXPECT_EQ(endedOn.load(), workerId);
}

// Work its queue dropped unrun (the loop ended first, at exit) still answers the waiting thread,
// which would otherwise wait for good.
TEST_F(SyncOnMainHandOver, WorkDroppedUnrunAnswersAsABrokenPromise)
{
    // Shared with the worker, which a failing run leaves waiting behind.
    auto answered = std::make_shared<std::atomic<int>>(0);
    std::thread worker([answered] {
        try {
            syncOnMain([] { return 1; });
            answered->store(1);
        } catch (const std::future_error& error) {
            // 1 means the block ran, 2 a broken promise, 3 some other future error; 0 stays while
            // no answer has come.
            answered->store(error.code() == std::future_errc::broken_promise ? 2 : 3);
        }
    });
    EXPECT_TRUE(queue->take());  // dropped at once, unrun
    const bool ended = test::waitUntil([&] { return answered->load() != 0; });
    EXPECT_TRUE(ended) << "the waiting thread was never answered";
    EXPECT_EQ(answered->load(), 2);
    // Joining a worker that still waits would hang the test, and destroying its thread object
    // without join or detach would end the process.
    if (ended)
        worker.join();
    else
        worker.detach();
}
