#pragma once

#include "Platform/Dispatch.h"

#include <memory>

namespace quorvia::test {

// Installs a virtual-clock main queue for the life of a test; the test's thread becomes the
// main thread. Restores the previous backend afterwards.
class ScopedVirtualMainQueue {
public:
    ScopedVirtualMainQueue()
        : loop_(std::make_shared<VirtualClockMainQueue>()), previous_(mainQueue().setBackend(loop_))
    {
    }
    ~ScopedVirtualMainQueue() { mainQueue().setBackend(previous_); }
    ScopedVirtualMainQueue(const ScopedVirtualMainQueue&) = delete;
    ScopedVirtualMainQueue& operator=(const ScopedVirtualMainQueue&) = delete;

    VirtualClockMainQueue& loop() { return *loop_; }
    VirtualClockMainQueue* operator->() { return loop_.get(); }

private:
    std::shared_ptr<VirtualClockMainQueue> loop_;
    std::shared_ptr<MainQueueBackend> previous_;
};

}  // namespace quorvia::test
