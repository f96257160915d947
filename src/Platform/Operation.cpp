/*
 * Carries an operation from start() through main() to done(), and tells its queue when something
 * may be able to run. State is read or changed under mutex_, but queue hooks, observers and the
 * completion block are copied or moved out and called after it is released, since they may take
 * the queue's mutex or come back into the operation. Where a change can let something start,
 * operation_epoch is advanced before the queue is woken, because a queue skips its look while the
 * count stands still. An operation that waits can also lend out its slot, through its queue's hook
 * or through the operation it works for.
 */
#include "Platform/Operation.h"

#include "Platform/Error.h"
#include "Platform/MainQueue.h"
#include "Platform/OperationEpoch.h"
#include "Platform/Uuid.h"

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include <cxxabi.h>
#include <fmt/format.h>

namespace quorvia {

namespace operation_epoch {

namespace {
// Starts at 0, while a queue's lookedAt starts at the largest 64-bit value, so a queue's first
// look is not skipped.
std::atomic<std::uint64_t> changes{0};
}  // namespace

std::uint64_t current()
{
    return changes.load();
}

void advance()
{
    changes.fetch_add(1);
}

}  // namespace operation_epoch

Operation::Operation() = default;
Operation::~Operation() = default;

// A refused operation still goes through done(), so its observers run and the operations depending
// on it are released.
void Operation::start()
{
    if (!started()) {
        done();
        return;
    }
    main();
}

void Operation::main()
{
    QVException::abstractMethod();
}

// Cancellation is tested once, here; a cancel that arrives later only sets the flag while main()
// runs.
bool Operation::started()
{
    if (isCancelled())
        return false;
    executing_.store(true);
    return true;
}

// finishing_ picks the one call that does the work, while finished_ turns true only after
// willFinish() has returned. Until then isFinished() is false and new observers are still
// accepted.
void Operation::done()
{
    auto keepAlive = weak_from_this().lock();  // observers may drop the last other reference
    {
        std::lock_guard lock(mutex_);
        if (finishing_)
            return;
        finishing_ = true;
    }
    willFinish();
    std::function<void()> completion;
    std::vector<std::function<void()>> observers;
    std::function<void()> reschedule;  // holds its queue: let go of outside the lock
    {
        // Setting finished_ and taking the observers under one lock means whenFinished() either
        // gets its observer into this list or sees the flag and runs it itself.
        std::lock_guard lock(mutex_);
        executing_.store(false);
        finished_.store(true);
        completion = std::move(completionBlock_);
        observers = std::move(finishObservers_);
        reschedule = std::move(reschedule_);
        reschedule_ = nullptr;
        slotHook_ = nullptr;
    }
    // Must come after finished_ is set and before the observers, which include the queue's
    // wake-ups.
    operation_epoch::advance();
    // Runs before the observers, so the queue still counts this operation and its slot during the
    // block.
    if (completion)
        completion();
    for (auto& observer : observers)
        observer();
}

void Operation::cancel()
{
    std::function<void()> reschedule;
    {
        std::lock_guard lock(mutex_);
        // The exchange comes first, so a cancel during finishing still sets the flag but wakes
        // nothing.
        if (cancelled_.exchange(true) || finishing_)
            return;
        reschedule = reschedule_;
    }
    operation_epoch::advance();
    if (reschedule)
        reschedule();
}

void Operation::setPersonWaits()
{
    std::function<void()> reschedule;
    std::vector<std::shared_ptr<Operation>> dependencies;
    {
        std::lock_guard lock(mutex_);
        // Stopping at an operation already marked means a dependency reached by two paths is
        // walked once.
        if (personWaits_.exchange(true) || finishing_)
            return;
        reschedule = reschedule_;
        dependencies = dependencies_;
    }
    // What it waits for, the person waits for too.
    for (const auto& dependency : dependencies)
        if (!dependency->isFinished())
            dependency->setPersonWaits();
    // Its queue looks past full slots for it, as for a cancel.
    operation_epoch::advance();
    // The hook sets the queue's rescan flag, and that look recounts personQueued, which had
    // counted this operation only if it was marked when added.
    if (reschedule)
        reschedule();
}

// Reads only the dependencies' atomic flags, so no second operation's mutex is taken under this
// one. With no dependencies the answer is true.
bool Operation::isReady() const
{
    if (isCancelled())
        return true;
    std::lock_guard lock(mutex_);
    // Newest first: an operation that waits for every earlier one of its kind finds the one
    // still running at once instead of walking past all those already finished.
    return std::all_of(dependencies_.rbegin(), dependencies_.rend(),
                       [](const auto& dependency) { return dependency->isFinished(); });
}

// Only nothing and the operation itself are refused; callers must keep longer cycles out, since
// their members would wait for each other until one is cancelled.
void Operation::addDependency(std::shared_ptr<Operation> operation)
{
    if (!operation || operation.get() == this)
        throw QVException(kQVIllegalInvocationException, "an operation cannot depend on itself or on nothing");
    std::function<void()> reschedule;
    {
        std::lock_guard lock(mutex_);
        if (std::find(dependencies_.begin(), dependencies_.end(), operation) != dependencies_.end())
            return;
        dependencies_.push_back(operation);
        reschedule = reschedule_;
    }
    // Not queued yet means no hook here; setReschedule() then registers one for each dependency it
    // finds.
    if (reschedule)
        operation->whenFinished(reschedule);
}

// The observer left with the removed dependency stays there and at most causes one more look.
void Operation::removeDependency(const std::shared_ptr<Operation>& operation)
{
    std::function<void()> reschedule;
    {
        std::lock_guard lock(mutex_);
        std::erase(dependencies_, operation);
        reschedule = reschedule_;
    }
    operation_epoch::advance();
    if (reschedule)
        reschedule();
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const
{
    std::lock_guard lock(mutex_);
    return dependencies_;
}

std::string Operation::identifier() const
{
    std::lock_guard lock(mutex_);
    if (identifier_.empty())
        identifier_ = makeUuid();
    return identifier_;
}

std::string Operation::description() const
{
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string className = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    // Drops the namespace: in "quorvia::BlockOperation" the colons are at 7, so 9 characters go.
    if (auto colon = className.rfind("::"); colon != std::string::npos)
        className.erase(0, colon + 2);
    return fmt::format("<{}: {}>", className, identifier());
}

void Operation::setCompletionBlock(std::function<void()> block)
{
    std::lock_guard lock(mutex_);
    completionBlock_ = std::move(block);
}

void Operation::whenFinished(std::function<void()> observer)
{
    {
        std::lock_guard lock(mutex_);
        if (!finished_.load()) {
            finishObservers_.push_back(std::move(observer));
            return;
        }
    }
    observer();
}

bool Operation::setReschedule(std::function<void()> reschedule)
{
    std::vector<std::shared_ptr<Operation>> dependencies;
    {
        std::lock_guard lock(mutex_);
        // A false answer makes addOperation() throw, which keeps an operation from being in two
        // queues.
        if (reschedule_ || finishing_ || executing_.load())
            return false;
        reschedule_ = reschedule;
        dependencies = dependencies_;
    }
    for (auto& dependency : dependencies)
        dependency->whenFinished(reschedule);
    return true;
}

void Operation::setSlotHook(SlotHook hook)
{
    std::lock_guard lock(mutex_);
    slotHook_ = std::move(hook);
}

void Operation::runInSlotOf(std::weak_ptr<Operation> holder)
{
    std::lock_guard lock(mutex_);
    slotHolder_ = std::move(holder);
}

void Operation::leaveSlot()
{
    SlotHook hook;
    std::shared_ptr<Operation> holder;
    {
        std::lock_guard lock(mutex_);
        if (finishing_ || !executing_.load() || outOfSlot_.load())
            return;
        hook = slotHook_;
        // The operation's own queue takes precedence; the holder counts only when there is no
        // hook.
        if (!hook)
            holder = slotHolder_.lock();
        if (!hook && !holder)
            return;
        // Set first: a rejoin right after the leave must find it out.
        outOfSlot_.store(true);
    }
    if (hook) {
        // A one-wide queue refuses, so the flag is taken back.
        if (!hook(this, nullptr))
            outOfSlot_.store(false);
        return;
    }
    holder->leaveSlot();
    // A holder that was already out counts as success, so several operations can wait in one slot.
    if (!holder->isOutOfSlot())
        outOfSlot_.store(false);
}

void Operation::rejoinSlot(std::function<void()> resume)
{
    SlotHook hook;
    std::shared_ptr<Operation> holder;
    bool out = false;
    {
        std::lock_guard lock(mutex_);
        out = outOfSlot_.load() && !finishing_;
        hook = slotHook_;
        if (!hook)
            holder = slotHolder_.lock();
    }
    auto keepAlive = weak_from_this().lock();
    // Clears the flag just before resume, and holds the operation alive while the queue keeps the
    // function.
    auto run = [keepAlive, resume = std::move(resume)] {
        if (keepAlive)
            keepAlive->outOfSlot_.store(false);
        if (resume)
            resume();
    };
    if (!out || (!hook && !holder)) {
        mainQueue().async(std::move(run));
        return;
    }
    if (!hook) {
        // The holder clears its own flag first, then calls run, which clears this one.
        holder->rejoinSlot(std::move(run));
        return;
    }
    std::function<void()> wrapped = std::move(run);
    hook(this, &wrapped);
}

void BlockOperation::main()
{
    if (block_)
        block_();
    done();
}

}  // namespace quorvia
