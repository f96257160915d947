/*
 * Runs posted callbacks on one owner thread, taking them from a ready list that is fed by posts
 * and by timers sorted on due time. Each loop method alternates between draining that list and
 * deciding how time passes until there is more to do: real sleeping for the real clock, jumps of
 * virtualNow_ for the virtual one. The lists, the virtual time and the stop flag are shared under
 * mutex_, but tasks and predicates run with it released, so they may post or read the clock. Posts
 * from other threads reach a sleeping loop through wakeup_.
 */
#include "Platform/RunLoopMainQueue.h"

#include "Platform/Error.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvia {

namespace {

// A loop that never settles (a task re-posting itself forever) is a fault of the caller.
constexpr std::size_t kMaxTasksPerDrain = 1'000'000;
// Waits of this length have no condition, so the loop looks at the activity count again even when
// nobody posts.
constexpr auto kBackgroundPoll = std::chrono::milliseconds(1);

}  // namespace

// Both clocks count seconds from construction: real time is measured from origin_, and virtual
// time starts at 0.0.
RunLoopMainQueue::RunLoopMainQueue(Clock clock)
    : clock_(clock), owner_(std::this_thread::get_id()), origin_(std::chrono::steady_clock::now())
{
    setMainThread(owner_);
}

void RunLoopMainQueue::post(std::function<void()> fn)
{
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(fn));
    }
    wakeup_.notify_all();
}

void RunLoopMainQueue::postAfter(double seconds, std::function<void()> fn)
{
    {
        std::lock_guard lock(mutex_);
        // A negative delay counts as zero. The sequence number separates equal due times, so two
        // timers due at 2.5 keep both entries and run in posting order.
        timers_.emplace(TimerKey{clockNow() + std::max(0.0, seconds), timerSequence_++}, std::move(fn));
    }
    wakeup_.notify_all();
}

double RunLoopMainQueue::now() const
{
    std::lock_guard lock(mutex_);
    return clockNow();
}

double RunLoopMainQueue::clockNow() const
{
    if (clock_ == Clock::Virtual)
        return virtualNow_;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
}

void RunLoopMainQueue::requireOwnerThread(const char* function) const
{
    if (std::this_thread::get_id() != owner_)
        throw QVException(kQVIllegalInvocationException,
                          fmt::format("RunLoopMainQueue::{} must run on the thread that made the loop", function));
}

void RunLoopMainQueue::collectDueTimers()
{
    const double current = clockNow();
    // The comparison must include equality: the virtual clock jumps exactly onto a due time, and a
    // timer left behind there would make the loop jump to the same moment again and again.
    while (!timers_.empty() && timers_.begin()->first.first <= current) {
        ready_.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
    }
}

bool RunLoopMainQueue::runOne()
{
    Task task;
    {
        std::lock_guard lock(mutex_);
        // Collected before each task, so a timer that falls due during a long drain joins behind
        // the tasks already waiting.
        collectDueTimers();
        if (ready_.empty())
            return false;
        task = std::move(ready_.front());
        ready_.pop_front();
    }
    // Run after the lock is released, because a task that posts would otherwise deadlock on
    // mutex_. It has already left the list, so a task that throws is not run again.
    task();
    return true;
}

std::size_t RunLoopMainQueue::runPending()
{
    requireOwnerThread("runPending");
    std::size_t count = 0;
    while (runOne()) {
        if (++count > kMaxTasksPerDrain)
            throw QVException(kQVIllegalStateException, "the main queue never settles: a task keeps posting itself");
    }
    return count;
}

bool RunLoopMainQueue::runUntil(const std::function<bool()>& predicate, double timeoutSeconds)
{
    requireOwnerThread("runUntil");
    const auto realStart = std::chrono::steady_clock::now();
    // On the virtual clock the timeout says nothing about real time, so realTimeLimit_ bounds the
    // wait instead.
    const auto realLimit = realStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(clock_ == Clock::Virtual ? realTimeLimit_ : timeoutSeconds));
    const double deadline = now() + timeoutSeconds;

    for (;;) {
        runPending();
        if (predicate())
            return true;

        // A post may have arrived since the drain, so the lists are checked again under the lock
        // that the waits below release.
        std::unique_lock lock(mutex_);
        collectDueTimers();
        if (!ready_.empty())
            continue;
        const double current = clockNow();
        if (current >= deadline || std::chrono::steady_clock::now() >= realLimit)
            break;

        if (clock_ == Clock::Real) {
            auto wait = deadline - current;
            if (!timers_.empty())
                wait = std::min(wait, timers_.begin()->first.first - current);
            wakeup_.wait_for(lock, std::chrono::duration<double>(std::max(wait, 0.0)));
            continue;
        }

        if (BackgroundActivity::count() > 0) {
            // Work off the main thread may still post before the next timer would fire.
            wakeup_.wait_for(lock, kBackgroundPoll);
            continue;
        }
        if (!timers_.empty()) {
            // Jumps never go back or past the deadline. At 1.0, with a timer at 1.5 and a deadline
            // of 1.2, the clock stops at 1.2 and the timer stays unfired.
            virtualNow_ = std::min(std::max(virtualNow_, timers_.begin()->first.first), deadline);
            continue;
        }
        // Nothing is scheduled: wait a moment of real time for posts from threads this layer
        // does not count (a FUSE thread, a test thread), then let the timeout pass.
        const auto grace = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(std::min(idleGrace_, deadline - current)));
        if (wakeup_.wait_until(lock, std::min(grace, realLimit), [&] { return !ready_.empty() || !timers_.empty(); }))
            continue;
        // Background work that began during the grace holds the clock still; the next pass then
        // polls for its posts.
        if (BackgroundActivity::count() == 0)
            virtualNow_ = std::max(virtualNow_, deadline);
    }
    // Tasks that became ready at the last moment still run before the final answer.
    runPending();
    return predicate();
}

bool RunLoopMainQueue::serveUntil(const std::function<bool()>& done, double seconds)
{
    // Only the owner thread may run the loop, so other threads use the base class's way of
    // waiting.
    if (std::this_thread::get_id() != owner_)
        return MainQueueBackend::serveUntil(done, seconds);
    return runUntil(done, seconds);
}

void RunLoopMainQueue::advance(double seconds)
{
    requireOwnerThread("advance");
    if (clock_ != Clock::Virtual)
        throw QVException(kQVIllegalInvocationException, "only a virtual clock can be advanced");
    const double target = now() + std::max(0.0, seconds);
    runPending();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (timers_.empty() || timers_.begin()->first.first > target) {
                virtualNow_ = target;
                break;
            }
            // Stops at each due time in turn. With timers at 0.2 and 0.6, advance(0.5) from 0 runs
            // the first at 0.2 and ends at 0.5. A task at 0.2 that posts 0.2 ahead is also served,
            // at 0.4.
            virtualNow_ = std::max(virtualNow_, timers_.begin()->first.first);
        }
        runPending();
    }
    runPending();
}

void RunLoopMainQueue::run()
{
    requireOwnerThread("run");
    {
        std::lock_guard lock(mutex_);
        // A stop() made before run() is forgotten here; one made by a task or another thread
        // during the run counts.
        stopRequested_ = false;
    }
    for (;;) {
        runPending();
        std::unique_lock lock(mutex_);
        // Checked after a drain, so ready tasks run before the loop returns, while timers not yet
        // due stay in the map.
        if (stopRequested_)
            return;
        collectDueTimers();
        if (!ready_.empty())
            continue;
        if (timers_.empty()) {
            // No wakeup is lost: posts and stop() change the state under mutex_, which this thread
            // holds from its checks until it sleeps.
            wakeup_.wait(lock);
            continue;
        }
        if (clock_ == Clock::Virtual) {
            if (BackgroundActivity::count() > 0) {
                wakeup_.wait_for(lock, kBackgroundPoll);
                continue;
            }
            virtualNow_ = std::max(virtualNow_, timers_.begin()->first.first);
            continue;
        }
        wakeup_.wait_for(lock, std::chrono::duration<double>(timers_.begin()->first.first - clockNow()));
    }
}

void RunLoopMainQueue::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wakeup_.notify_all();
}

std::size_t RunLoopMainQueue::readyCount() const
{
    std::lock_guard lock(mutex_);
    return ready_.size();
}

std::size_t RunLoopMainQueue::timerCount() const
{
    std::lock_guard lock(mutex_);
    return timers_.size();
}

}  // namespace quorvia
