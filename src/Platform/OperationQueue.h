#pragma once

#include "Platform/Operation.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quorvia {

// Runs operations once they are ready, at most `maxConcurrent` at a time, in the order they were
// added among the ready ones. An operation holds its slot from start() until done(), except while
// it waits outside it (Operation::leaveSlot), between two attempts. start() runs on the global
// queue, or on the main queue for an operation that starts there. A cancelled operation is
// started at once, without waiting for its dependencies or a free slot, so that it leaves the
// queue. Reads a person waits for (Operation::personWaits) have `maxConcurrent` slots of their
// own besides, so they never wait behind the others; they take a free slot of the others too.
// A queue one wide has none besides: it keeps its operations in order.
class OperationQueue {
public:
    // The width used for a maxConcurrent of zero or less.
    static constexpr int kDefaultMaxConcurrent = 64;

    OperationQueue(std::string name, int maxConcurrent = kDefaultMaxConcurrent);
    // Operations still queued are cancelled; running ones keep running to their done().
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    const std::string& name() const;
    int maxConcurrent() const;

    // Refuses (kQVIllegalInvocationException) an operation that is already queued, executing or
    // finished.
    void addOperation(std::shared_ptr<Operation> operation);
    std::shared_ptr<Operation> addOperation(std::function<void()> block);

    // The operations not yet finished, in the order they were added.
    std::vector<std::shared_ptr<Operation>> operations() const;
    std::size_t operationCount() const;
    // The last `count` of operations(), without copying the whole queue.
    std::vector<std::shared_ptr<Operation>> newestOperations(std::size_t count) const;
    void cancelAll();
    // Blocks until every operation added so far has finished. Not on the main thread when the
    // operations need it.
    void waitUntilAllFinished();
    void setSuspended(bool suspended);
    bool isSuspended() const;
    // For a queue that runs part of `owner`'s work (a compound's children): the owner holds its
    // own queue's slot for them. While every operation started here waits outside its slot and
    // none other can start, the owner leaves its slot too; before one goes on, it takes it back.
    void runInSlotOf(std::weak_ptr<Operation> owner);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace quorvia
