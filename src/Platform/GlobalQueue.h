#pragma once

#include "Platform/MainQueue.h"

#include <cstddef>

namespace quorvia {

// A concurrent pool for work that needs no order: threads are added while tasks wait and no
// thread is idle (up to kMaxThreads), so a task that blocks never starves the others.
class GlobalQueue {
public:
    static constexpr std::size_t kMaxThreads = 64;

    void async(std::function<void()> fn);
    // Delays run on the main queue's clock, then queue `fn` here.
    void after(double seconds, std::function<void()> fn);

    struct Pool;
    explicit GlobalQueue(Pool* pool) : pool_(pool) {}

private:
    Pool* pool_;
};

GlobalQueue& globalQueue();

}  // namespace quorvia
