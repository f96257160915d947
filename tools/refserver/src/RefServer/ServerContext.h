#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "RefServer/FaultInjector.h"
#include "RefServer/Journal.h"
#include "RefServer/LoadGenerator.h"
#include "RefServer/RefServerOptions.h"
#include "RefServer/ServiceState.h"
#include "RefServer/UploadHold.h"

namespace quorvia::refserver {

// What the route handlers share. `stateMutex` guards `state`; the journal, the fault
// injector, the load generator and the upload hold guard themselves. Handlers never hold the state lock
// while they wait.
struct ServerContext {
    explicit ServerContext(RefServerOptions serverOptions, std::shared_ptr<BodyStore> bodies)
        : options(std::move(serverOptions)), state(std::move(bodies)) {}

    RefServerOptions options;
    std::mutex stateMutex;
    ServiceState state;
    Journal journal;
    FaultInjector faults;
    std::string origin;  // "http://127.0.0.1:<port>", set once the port is bound
    std::atomic<bool> dirty{false};  // changed since the state file was last written
    LoadGenerator load{stateMutex, state, dirty};  // another user's changes, when started
    UploadHold uploadHold;  // keeps received uploads uncommitted while on

    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stopping = false;
    bool hung = false;  // guarded by stopMutex: every request but the control ones waits

    // A hung service takes connections and answers nothing until it is let go (or stops).
    void setHung(bool on) {
        {
            std::lock_guard lock(stopMutex);
            hung = on;
        }
        stopSignal.notify_all();
    }
    void waitWhileHung() {
        std::unique_lock lock(stopMutex);
        stopSignal.wait(lock, [this] { return !hung || stopping; });
    }

    // Waits up to `millis`, returning early when the server stops.
    void pause(int millis) {
        std::unique_lock lock(stopMutex);
        stopSignal.wait_for(lock, std::chrono::milliseconds(millis), [this] { return stopping; });
    }
};

}  // namespace quorvia::refserver
