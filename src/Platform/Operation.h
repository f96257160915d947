#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvia {

// An asynchronous unit of work. It stays executing after start() has returned until its work
// calls done(), exactly once, from any thread; further calls do nothing. A queue keeps the
// operation's slot until then.
//
// Cancelling only sets a flag: the work decides what a cancelled operation does, except that an
// operation cancelled before it starts finishes at once when started (without running main()).
// A dependency counts once it has finished, whether it was cancelled or not, so a cancelled
// operation still running holds the operations that depend on it.
class Operation : public std::enable_shared_from_this<Operation> {
public:
    Operation();
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // The entry point a queue calls on one of its threads. The default: when started() refuses
    // (cancelled) it calls done() at once, otherwise it runs main().
    virtual void start();
    // True for an operation whose start() only hands its work to the main queue: a queue then
    // starts it there, and no thread of the global queue wakes for it.
    virtual bool startsOnMain() const { return false; }
    // True for such an operation whose start() may also run in the turn of the main loop that
    // added it or freed its slot, instead of a turn posted for it: each post waits behind
    // whatever else the main thread has queued. Never for one that is cancelled.
    virtual bool startsInTurn() const { return false; }
    // The work. The base raises kQVOperationNotImplementedException.
    virtual void main();
    // Finishes the operation; only the first call counts.
    void done();
    virtual void cancel();

    bool isCancelled() const { return cancelled_.load(); }
    bool isExecuting() const { return executing_.load(); }
    bool isFinished() const { return finished_.load(); }
    // Every dependency has finished (or the operation is cancelled and may finish at once).
    bool isReady() const;

    // A read a person waits for (a listing, a lookup, a placeholder's open): its queue starts it
    // ahead of the other operations and in slots of its own besides theirs, so that it never
    // waits behind transfers that hold every slot. Also for one already queued (a person comes
    // to wait for a read queued for the sync); one already started keeps its slot. Its
    // unfinished dependencies are marked too.
    void setPersonWaits();
    bool personWaits() const { return personWaits_.load(); }

    void addDependency(std::shared_ptr<Operation> operation);
    void removeDependency(const std::shared_ptr<Operation>& operation);
    std::vector<std::shared_ptr<Operation>> dependencies() const;

    // A lower-case UUID, made on first read and fixed for the operation's life.
    virtual std::string identifier() const;
    virtual std::string description() const;

    // Runs once after the operation has finished, on the thread that finished it.
    void setCompletionBlock(std::function<void()> block);

    // For an executing operation that waits (between two attempts): its queue's slot goes to
    // other operations until rejoinSlot, whose `resume` runs on the main queue once the queue
    // has a slot for it again, ahead of operations added after it. Outside a queue `resume`
    // runs at once (on the main queue). A leave of an operation out of its slot does nothing, and
    // so does one in a queue one wide: such a queue keeps its operations in order.
    void leaveSlot();
    void rejoinSlot(std::function<void()> resume);
    // Between leaveSlot and the run of rejoinSlot's `resume`.
    bool isOutOfSlot() const { return outOfSlot_.load(); }
    // For an operation started as part of `holder`'s work instead of by a queue: it works in the
    // holder's slot, so its leaveSlot and rejoinSlot leave and take back the holder's.
    void runInSlotOf(std::weak_ptr<Operation> holder);
    // Runs `observer` once the operation has finished (at once if it has), on the thread that
    // finished it; any number of observers, in the order they were added.
    void whenFinished(std::function<void()> observer);

protected:
    // Marks the operation executing and answers true, or answers false when it is cancelled.
    virtual bool started();
    // Sets the executing flag without the cancellation test of started().
    void setExecuting(bool executing) { executing_.store(executing); }
    // Called exactly once, by the first done(), before the flags change.
    virtual void willFinish() {}

private:
    friend class OperationQueue;

    // Set by the queue that holds the operation: asks it to look again for ready operations
    // (after a cancel, or when a dependency finishes). Answers false when already queued.
    bool setReschedule(std::function<void()> reschedule);
    // Set by the queue with the reschedule hook: gives up the slot (no resume; answers whether it
    // did) or asks for one.
    using SlotHook = std::function<bool(Operation*, std::function<void()>* resume)>;
    void setSlotHook(SlotHook hook);

    std::atomic<bool> cancelled_{false};
    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> outOfSlot_{false};
    std::atomic<bool> personWaits_{false};

    mutable std::mutex mutex_;
    // Guarded by mutex_:
    mutable std::string identifier_;
    bool finishing_ = false;
    std::vector<std::shared_ptr<Operation>> dependencies_;
    std::function<void()> completionBlock_;
    std::vector<std::function<void()>> finishObservers_;
    std::function<void()> reschedule_;
    SlotHook slotHook_;
    std::weak_ptr<Operation> slotHolder_;
};

// An operation whose work is one block; it finishes when the block returns.
class BlockOperation : public Operation {
public:
    explicit BlockOperation(std::function<void()> block) : block_(std::move(block)) {}
    void main() override;

private:
    std::function<void()> block_;
};

}  // namespace quorvia
