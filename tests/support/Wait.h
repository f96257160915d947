#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quorvia::test {

// How long a test waits for an event that involves the reference service, a mount, the bus or
// another program before it calls the event missing: long enough for a machine whose cores are
// busy with other work, so that only an event that never comes fails. Only a failing wait runs
// this long.
inline constexpr double kEventDeadlineSeconds = 120;

// Polls `condition` until it holds or `seconds` of real time have passed; for conditions that
// other threads make true. Returns the condition's last value. Costly conditions (a whole tree,
// a round trip to the service) are polled less often.
inline bool waitUntil(const std::function<bool()>& condition, double seconds = kEventDeadlineSeconds,
                      double pollSeconds = 0.001)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::duration<double>(pollSeconds));  // between polls
    }
    return true;
}

// Ends the test process with a message when the scope it guards has not been left within
// `seconds` of real time: for steps whose fault is a deadlock, which would otherwise hang the run.
class HangGuard {
public:
    HangGuard(std::string what, double seconds) : what_(std::move(what))
    {
        watcher_ = std::thread([this, seconds] {
            std::unique_lock lock(mutex_);
            if (!left_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) {
                std::fprintf(stderr, "HANG: %s did not end within %.1f s\n", what_.c_str(), seconds);
                std::abort();
            }
        });
    }
    ~HangGuard()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        left_.notify_all();
        watcher_.join();
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable left_;
    bool done_ = false;
    std::thread watcher_;
};

// Holds when `condition` stays true for `seconds`, and fails at the first poll that finds it
// false. Only for what must not happen within a time the behaviour itself sets (a poll interval,
// a retry delay): there is no event to wait for when nothing is to happen.
inline bool holdsFor(const std::function<bool()>& condition, double seconds, double pollSeconds = 0.05)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!condition())
            return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(pollSeconds));  // between polls
    }
    return condition();
}

// Waits until `progress` (a count that only grows, such as the end of a journal) has stood still
// for `quietSeconds`, or `seconds` have passed; holds when it went quiet. "Nothing more is on its
// way" has no event of its own: the quiet spell is the shortest the watched work can pause for.
inline bool waitUntilQuiet(const std::function<std::uint64_t()>& progress, double quietSeconds, double seconds = 60,
                           double pollSeconds = 0.1)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t last = progress();
    auto movedAt = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now - movedAt >= std::chrono::duration<double>(quietSeconds))
            return true;
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(pollSeconds));  // between polls
        if (const std::uint64_t current = progress(); current != last) {
            last = current;
            movedAt = std::chrono::steady_clock::now();
        }
    }
}

}  // namespace quorvia::test
