#pragma once

#include "Platform/MainQueue.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

namespace quorvia {

// A main queue with its own run loop on the thread that creates it (which becomes the main
// thread). With the real clock it serves tools without another event loop; with the virtual
// clock (VirtualClockMainQueue) it serves tests: time only moves when the loop is told to, or
// when it is idle inside runUntil, so a 0.5 s debounce costs no real time.
class RunLoopMainQueue : public MainQueueBackend {
public:
    enum class Clock { Real, Virtual };

    explicit RunLoopMainQueue(Clock clock = Clock::Real);

    void post(std::function<void()> fn) override;
    void postAfter(double seconds, std::function<void()> fn) override;
    double now() const override;
    // On the loop's thread, runUntil.
    bool serveUntil(const std::function<bool()>& done, double seconds) override;

    // Runs what is ready (and timers already due) until nothing is; returns how many ran.
    std::size_t runPending();
    // Runs the loop until `predicate` holds or `timeoutSeconds` have passed on the loop's clock.
    // Virtual clock: when idle it jumps to the next timer, but only while no background work is
    // counted (BackgroundActivity); with no timer left it waits the idle grace in real time for
    // posts from other threads, then lets the timeout pass. A real-time limit bounds every wait.
    bool runUntil(const std::function<bool()>& predicate, double timeoutSeconds);
    // Virtual clock only: moves time forward by `seconds`, firing each timer at its own time.
    void advance(double seconds);
    // Real clock: runs until stop().
    void run();
    void stop();

    std::size_t readyCount() const;
    std::size_t timerCount() const;
    void setRealTimeLimit(double seconds) { realTimeLimit_ = seconds; }
    void setIdleGrace(double seconds) { idleGrace_ = seconds; }

private:
    using Task = std::function<void()>;
    using TimerKey = std::pair<double, std::uint64_t>;  // due time, then order of posting

    void requireOwnerThread(const char* function) const;
    double clockNow() const;  // requires mutex_ for the virtual clock
    // Moves due timers to the ready list; requires mutex_.
    void collectDueTimers();
    bool runOne();

    const Clock clock_;
    const std::thread::id owner_;
    const std::chrono::steady_clock::time_point origin_;
    double realTimeLimit_ = 30.0;
    double idleGrace_ = 0.1;

    mutable std::mutex mutex_;
    std::condition_variable wakeup_;
    // Guarded by mutex_:
    std::deque<Task> ready_;
    std::map<TimerKey, Task> timers_;
    std::uint64_t timerSequence_ = 0;
    double virtualNow_ = 0.0;
    bool stopRequested_ = false;
};

class VirtualClockMainQueue : public RunLoopMainQueue {
public:
    VirtualClockMainQueue() : RunLoopMainQueue(Clock::Virtual) {}
};

}  // namespace quorvia
