#pragma once

#include "Platform/MainQueue.h"

#include <string>

namespace quorvia {

// One named thread running its tasks one at a time in the order they were queued.
class SerialQueue {
public:
    explicit SerialQueue(std::string name);
    // Runs what is already queued, then ends the thread. Timers not yet due are dropped.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& name() const;
    void async(std::function<void()> fn);
    // Delays run on the main queue's clock (virtual under tests), then queue `fn` here.
    void after(double seconds, std::function<void()> fn);

    // Runs `fn` on this queue and waits for its result (or exception). A sync onto the queue
    // running the caller, or onto a queue waiting for the caller, would never return: it throws
    // QVException kQVIllegalInvocationException instead.
    template <class F>
    auto sync(F&& fn) -> std::invoke_result_t<std::decay_t<F>&>
    {
        checkSyncAllowed();
        return detail::syncThrough(std::forward<F>(fn), [this](std::function<void()> hop) { enqueue(std::move(hop)); });
    }

    bool isCurrent() const { return current() == this; }
    // The queue running the calling thread's task, or none.
    static const SerialQueue* current();

    struct Core;

private:
    void enqueue(std::function<void()> fn);
    void checkSyncAllowed() const;

    std::shared_ptr<Core> core_;
};

}  // namespace quorvia
