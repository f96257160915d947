#include "Platform/OperationQueue.h"

#include "Platform/Error.h"
#include "Platform/GlobalQueue.h"
#include "Platform/MemoryTrim.h"
#include "Platform/OperationEpoch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>


#include <fmt/format.h>

namespace quorvia {

// Lock order: a queue's mutex may be held while an operation's is taken, never the reverse
// (operations call back into the queue only after releasing their own).
struct OperationQueue::Core : std::enable_shared_from_this<OperationQueue::Core> {
    struct Entry {
        std::shared_ptr<Operation> operation;
        bool started = false;
        // Started, and waiting without its slot (Operation::leaveSlot); `resume` is set once it
        // asks for a slot again.
        bool outOfSlot = false;
        // The slot it holds (or held, while out of it) is one of those kept for reads a person
        // waits for.
        bool personSlot = false;
        std::function<void()> resume;
    };

    Core(std::string queueName, int width) : name(std::move(queueName)), maxConcurrent(width) {}

    const std::string name;
    const int maxConcurrent;

    mutable std::mutex mutex;
    std::condition_variable drained;
    // Guarded by mutex: unfinished operations in the order they were added. A deque: operations
    // mostly finish near the front, and a vector moved the whole tail of a queue of a hundred
    // thousand downloads at every finish, and kept its capacity after.
    std::deque<Entry> entries;
    // The most operations held since the queue was last empty.
    std::size_t heldSinceDrained = 0;
    // Operations holding a slot: of the queue's width, and of as many more kept for reads a
    // person waits for (which take those first, then any free one).
    int running = 0;
    int personRunning = 0;
    // Entries not started whose person waits, as last counted: with every other slot busy the
    // look goes on past them only when there are some.
    std::size_t personQueued = 0;
    bool suspended = false;
    // An operation was cancelled or its dependencies changed since the last look: with every
    // slot busy, only then can something start (a cancelled operation needs no slot).
    bool rescan = false;
    // The change count (operation_epoch) at the last look through the entries: nothing that
    // could start an entry has happened while it is still current.
    std::uint64_t lookedAt = ~std::uint64_t{0};
    // The change count at the last look that went past full slots. A cancel moves the count
    // before it asks for such a look: a look in between, stopped at the full slots, must not
    // pass for it, or the cancelled operation waits for an unrelated change to leave.
    std::uint64_t lookedPastFullSlotsAt = ~std::uint64_t{0};
    static constexpr std::size_t kTrimAfterHolding = 1000;
    // Guarded by mutex: the operation in whose slot this queue works (runInSlotOf), whether it is
    // out of that slot, and whether its leave or its return has been asked for. Both are made on
    // the main queue, one after the other.
    std::weak_ptr<Operation> owner;
    bool hasOwner = false;
    bool ownerOut = false;
    bool ownerLeaveAsked = false;
    bool ownerReturnAsked = false;

    // Guarded by mutex: whether an operation finds a slot, taking it, and giving it back.
    // A queue one wide keeps its operations in order: it has no slots beside its one.
    bool personSlotFree(bool person) const { return person && maxConcurrent > 1 && personRunning < maxConcurrent; }
    bool hasSlotFor(bool person) const { return running < maxConcurrent || personSlotFree(person); }
    void takeSlot(Entry& entry, bool person)
    {
        entry.personSlot = personSlotFree(person);
        ++(entry.personSlot ? personRunning : running);
    }
    void giveSlot(const Entry& entry) { --(entry.personSlot ? personRunning : running); }

    // Guarded by mutex: something started here and all of it waits outside its slot.
    bool onlyWaitingLocked() const
    {
        if (running != 0 || personRunning != 0)
            return false;
        return std::any_of(entries.begin(), entries.end(), [](const Entry& entry) { return entry.started && entry.outOfSlot; });
    }

    void schedule()
    {
        std::vector<std::shared_ptr<Operation>> launch;
        std::vector<std::function<void()>> toResume;
        bool wantsOwner = false, leaveOwner = false;
        {
            std::lock_guard lock(mutex);
            if (suspended)
                return;
            // Read before the look: a change made during it moves the count, and the wake-up
            // that follows that change looks again. One finish wakes the queue once per
            // operation waiting for it; only the first of those wake-ups looks.
            const std::uint64_t now = operation_epoch::current();
            if (now == lookedAt && (!rescan || now == lookedPastFullSlotsAt))
                return;
            lookedAt = now;
            // Without this a queue of thousands was walked whole on every start and finish.
            const bool lookPastFullSlots = rescan;
            rescan = false;
            if (lookPastFullSlots)
                lookedPastFullSlotsAt = now;
            std::vector<std::function<void()>> resumed;
            std::size_t personLeft = 0;
            for (auto& entry : entries) {
                const bool full = running >= maxConcurrent && (!personSlotFree(true) || personQueued == 0);
                if (full && !lookPastFullSlots)
                    break;
                const bool person = entry.operation->personWaits();
                if (entry.started && entry.outOfSlot && entry.resume && hasSlotFor(person)) {
                    if (ownerOut) {
                        wantsOwner = true;
                        continue;
                    }
                    entry.outOfSlot = false;
                    takeSlot(entry, person);
                    resumed.push_back(std::move(entry.resume));
                    entry.resume = nullptr;
                    continue;
                }
                if (entry.started)
                    continue;
                // A cancelled operation only passes through start() to finish, so it need not
                // wait for a slot.
                if (!entry.operation->isCancelled() && (!hasSlotFor(person) || !entry.operation->isReady())) {
                    personLeft += person ? 1 : 0;
                    continue;
                }
                if (ownerOut && !entry.operation->isCancelled()) {
                    personLeft += person ? 1 : 0;
                    wantsOwner = true;
                    continue;
                }
                entry.started = true;
                if (entry.operation->isCancelled()) {
                    entry.personSlot = false;
                    ++running;
                } else {
                    takeSlot(entry, person);
                }
                if (person && !lookPastFullSlots && personQueued > 0)
                    --personQueued;
                launch.push_back(entry.operation);
            }
            // A look past full slots saw every entry.
            if (lookPastFullSlots)
                personQueued = personLeft;
            toResume = std::move(resumed);
            if (hasOwner && !ownerOut && !ownerLeaveAsked && onlyWaitingLocked())
                ownerLeaveAsked = leaveOwner = true;
        }
        if (wantsOwner)
            mainQueue().async([core = shared_from_this()] { core->ownerReturns(); });
        if (leaveOwner)
            mainQueue().async([core = shared_from_this()] { core->ownerLeaves(); });
        for (auto& resume : toResume)
            mainQueue().async(std::move(resume));
        const bool onMain = isMainThread();
        for (auto& operation : launch) {
            if (operation->startsOnMain() && operation->startsInTurn() && onMain && !operation->isCancelled())
                operation->start();
            else if (operation->startsOnMain())
                mainQueue().async([operation] { operation->start(); });
            else
                globalQueue().async([operation] { operation->start(); });
        }
    }

    // On the main queue: the owner leaves its slot if all that started here still waits.
    void ownerLeaves()
    {
        std::shared_ptr<Operation> holder;
        {
            std::lock_guard lock(mutex);
            holder = owner.lock();
            ownerLeaveAsked = false;
            if (!holder || ownerOut || suspended || !onlyWaitingLocked())
                return;
            ownerOut = true;
        }
        holder->leaveSlot();
        if (holder->isOutOfSlot())
            return;
        // Its own queue keeps it (one wide, or it is not in one): this queue goes on as it was.
        std::lock_guard lock(mutex);
        ownerOut = false;
    }

    // On the main queue: something here is to go on, so the owner asks for its slot again.
    void ownerReturns()
    {
        std::shared_ptr<Operation> holder;
        bool ask = false;
        {
            std::lock_guard lock(mutex);
            holder = owner.lock();
            if (ownerOut && ownerReturnAsked)
                return;
            if (ownerOut && holder)
                ask = ownerReturnAsked = true;
            else
                ownerOut = false;
        }
        if (ask) {
            std::weak_ptr<Core> weak = weak_from_this();
            holder->rejoinSlot([weak] {
                if (auto core = weak.lock())
                    core->ownerBack();
            });
            return;
        }
        operation_epoch::advance();
        schedule();
    }

    void ownerBack()
    {
        {
            std::lock_guard lock(mutex);
            ownerOut = false;
            ownerReturnAsked = false;
        }
        operation_epoch::advance();
        schedule();
    }

    void reschedule()
    {
        {
            std::lock_guard lock(mutex);
            rescan = true;
        }
        schedule();
    }

    // Gives up the operation's slot (`resume` null), or asks for one to run `resume` in.
    bool slot(const Operation* operation, std::function<void()>* resume)
    {
        bool runNow = false, left = false;
        {
            std::lock_guard lock(mutex);
            // One wide, the queue keeps its operations in order: nothing passes one that waits.
            if (maxConcurrent == 1 && !resume)
                return false;
            auto it = std::find_if(entries.begin(), entries.end(),
                                   [&](const Entry& entry) { return entry.operation.get() == operation; });
            if (it == entries.end() || !it->started) {
                runNow = resume != nullptr;
            } else if (!resume) {
                if (!it->outOfSlot) {
                    it->outOfSlot = true;
                    giveSlot(*it);
                    left = true;
                }
            } else if (!it->outOfSlot) {
                runNow = true;
            } else {
                it->resume = std::move(*resume);
                rescan = true;
            }
        }
        if (runNow) {
            mainQueue().async(std::move(*resume));
            return false;
        }
        operation_epoch::advance();
        schedule();
        return left;
    }

    void finished(const Operation* operation)
    {
        bool trim = false;
        // The queue's reference ends after the lock: it may be the operation's last, and its
        // destructor may call back into whoever owns this queue.
        std::shared_ptr<Operation> leaving;
        {
            std::lock_guard lock(mutex);
            auto it = std::find_if(entries.begin(), entries.end(),
                                   [&](const Entry& entry) { return entry.operation.get() == operation; });
            if (it == entries.end())
                return;
            if (it->started && !it->outOfSlot)
                giveSlot(*it);
            if (!it->started && it->operation->personWaits() && personQueued > 0)
                --personQueued;
            leaving = std::move(it->operation);
            entries.erase(it);
            if (entries.empty()) {
                drained.notify_all();
                trim = heldSinceDrained >= kTrimAfterHolding;
                heldSinceDrained = 0;
            }
        }
        // The allocator keeps what a burst of thousands of operations (and the work they did)
        // freed in its arenas unless asked to give it back.
        if (trim)
            trimFreedMemorySoon();
        operation_epoch::advance();
        schedule();
    }
};

OperationQueue::OperationQueue(std::string name, int maxConcurrent)
    : core_(std::make_shared<Core>(std::move(name), maxConcurrent > 0 ? maxConcurrent : kDefaultMaxConcurrent))
{
}

OperationQueue::~OperationQueue()
{
    cancelAll();
}

const std::string& OperationQueue::name() const
{
    return core_->name;
}

int OperationQueue::maxConcurrent() const
{
    return core_->maxConcurrent;
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation)
{
    if (!operation)
        throw QVException(kQVIllegalInvocationException, "no operation to add");
    if (operation->isExecuting() || operation->isFinished())
        throw QVException(kQVIllegalInvocationException,
                          fmt::format("operation {} is already executing or finished", operation->identifier()));

    // The hooks hold the core, so a queue destroyed with work left still runs it to the end;
    // the cycle through the operation breaks when the operation finishes.
    auto core = core_;
    if (!operation->setReschedule([core] { core->reschedule(); }))
        throw QVException(kQVIllegalInvocationException,
                          fmt::format("operation {} is already in a queue", operation->identifier()));
    {
        std::lock_guard lock(core_->mutex);
        core_->entries.push_back(Core::Entry{operation, false, false, false, nullptr});
        core_->heldSinceDrained = std::max(core_->heldSinceDrained, core_->entries.size());
        core_->rescan = core_->rescan || operation->isCancelled();
        if (operation->personWaits())
            ++core_->personQueued;
    }
    std::weak_ptr<Core> weakCore = core_;
    operation->setSlotHook([weakCore](Operation* waiting, std::function<void()>* resume) {
        if (auto core = weakCore.lock())
            return core->slot(waiting, resume);
        if (resume)
            mainQueue().async(std::move(*resume));
        return false;
    });
    operation_epoch::advance();
    operation->whenFinished([core, raw = operation.get()] { core->finished(raw); });
    core_->schedule();
}

std::shared_ptr<Operation> OperationQueue::addOperation(std::function<void()> block)
{
    auto operation = std::make_shared<BlockOperation>(std::move(block));
    addOperation(operation);
    return operation;
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const
{
    std::lock_guard lock(core_->mutex);
    std::vector<std::shared_ptr<Operation>> snapshot;
    snapshot.reserve(core_->entries.size());
    for (const auto& entry : core_->entries)
        snapshot.push_back(entry.operation);
    return snapshot;
}

std::size_t OperationQueue::operationCount() const
{
    std::lock_guard lock(core_->mutex);
    return core_->entries.size();
}

std::vector<std::shared_ptr<Operation>> OperationQueue::newestOperations(std::size_t count) const
{
    std::lock_guard lock(core_->mutex);
    const auto& entries = core_->entries;
    std::vector<std::shared_ptr<Operation>> newest;
    for (auto entry = entries.end() - static_cast<std::ptrdiff_t>(std::min(count, entries.size())); entry != entries.end(); ++entry)
        newest.push_back(entry->operation);
    return newest;
}

void OperationQueue::cancelAll()
{
    for (auto& operation : operations())
        operation->cancel();
}

void OperationQueue::waitUntilAllFinished()
{
    std::unique_lock lock(core_->mutex);
    core_->drained.wait(lock, [&] { return core_->entries.empty(); });
}

void OperationQueue::runInSlotOf(std::weak_ptr<Operation> owner)
{
    std::lock_guard lock(core_->mutex);
    core_->owner = std::move(owner);
    core_->hasOwner = true;
}

void OperationQueue::setSuspended(bool suspended)
{
    {
        std::lock_guard lock(core_->mutex);
        core_->suspended = suspended;
    }
    if (!suspended) {
        operation_epoch::advance();
        core_->schedule();
    }
}

bool OperationQueue::isSuspended() const
{
    std::lock_guard lock(core_->mutex);
    return core_->suspended;
}

}  // namespace quorvia
