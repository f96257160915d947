#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quorvia::test {

// Polls `condition` until it holds or `seconds` of real time have passed; for conditions that
// other threads make true. Returns the condition's last value. Costly conditions (a whole tree,
// a round trip to the service) are polled less often.
inline bool waitUntil(const std::function<bool()>& condition, double seconds = 10.0, double pollSeconds = 0.001)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::duration<double>(pollSeconds));
    }
    return true;
}

}  // namespace quorvia::test
