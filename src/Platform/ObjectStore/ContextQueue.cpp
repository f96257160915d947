/*
 * Adapts the main queue and a named serial queue to the interface that contexts run their blocks
 * on. Both forward asynchronous blocks unchanged, and both check in sync whether the caller is
 * already on the queue.
 */
#include "Platform/ObjectStore/ContextQueue.h"

#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"

namespace quorvia {

void MainContextQueue::async(std::function<void()> block) { mainQueue().async(std::move(block)); }

void MainContextQueue::sync(const std::function<void()>& block)
{
    // Waiting for the main thread from the main thread would never end, so the block runs here.
    if (isMainThread()) {
        block();
        return;
    }
    syncOnMain(block);
}

bool MainContextQueue::isCurrent() const { return isMainThread(); }

SerialContextQueue::SerialContextQueue(std::string name) : queue_(std::make_unique<SerialQueue>(std::move(name))) {}

SerialContextQueue::~SerialContextQueue() = default;

void SerialContextQueue::async(std::function<void()> block) { queue_->async(std::move(block)); }

void SerialContextQueue::sync(const std::function<void()>& block)
{
    // A nested sync from a block on this queue runs inline; queued, it would wait for the very
    // block that is calling it.
    if (queue_->isCurrent()) {
        block();
        return;
    }
    queue_->sync(block);
}

bool SerialContextQueue::isCurrent() const { return queue_->isCurrent(); }

}  // namespace quorvia
