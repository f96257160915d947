#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "RefServer/ServiceState.h"

namespace quorvia::refserver {

struct LoadSettings {
    double rate = 1.0;       // changes per second
    std::uint64_t seed = 1;  // the same seed and starting state give the same changes
    std::string tenant;      // empty: any tenant
    std::string user;        // empty: a colleague
    std::int64_t count = 0;  // 0: until stopped
};

// Plays another user at a steady rate on a thread of its own (an OtherUser under the state
// lock), for end-to-end and soak runs. `stateMutex` is taken for each change and never held
// while waiting; start() and stop() must be called without it.
class LoadGenerator {
public:
    LoadGenerator(std::mutex& stateMutex, ServiceState& state, std::atomic<bool>& dirty)
        : stateMutex_(stateMutex), state_(state), dirty_(dirty) {}
    ~LoadGenerator() { stop(); }
    LoadGenerator(const LoadGenerator&) = delete;
    LoadGenerator& operator=(const LoadGenerator&) = delete;

    // Replaces a running load. Throws std::invalid_argument for a rate outside (0, 10000],
    // a negative count, or a tenant or user the service does not know.
    void start(const LoadSettings& settings);
    // Returns once no further change will be made.
    void stop();

    bool running() const { return running_; }
    // Changes tried since the last start(), refused ones included.
    std::int64_t performed() const { return performed_; }

private:
    void run(LoadSettings settings);
    void stopLocked();  // with controlMutex_ held

    std::mutex& stateMutex_;
    ServiceState& state_;
    std::atomic<bool>& dirty_;

    std::mutex mutex_;  // guards stopping_
    std::condition_variable wake_;
    bool stopping_ = false;
    // start() and stop() come from the service's handler threads and from its owner's: one at a time.
    std::mutex controlMutex_;
    std::thread thread_;  // guarded by controlMutex_
    std::atomic<bool> running_{false};
    std::atomic<std::int64_t> performed_{0};
};

}  // namespace quorvia::refserver
