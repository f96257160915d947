#include "CoreLib/Persistence/ContextStoreAdditions.h"

#include "CoreLib/Base/WriteFailureNotice.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/ObjectStore/ContextPendingChanges.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvia {

namespace {

// Under load one trip to the store's queue and back costs a millisecond or more, about what a
// download costs the main thread; a window of this length lets about ten downloads of a busy sync
// share one, and keeps the save, a single turn of the main thread, within a few milliseconds.
constexpr double kGatheredSavesWindow = 0.02;

// Main thread only.
struct Gathering {
    int depth = 0;
    bool flushPosted = false;
    std::weak_ptr<MainQueueBackend> flushBackend;
    std::vector<std::weak_ptr<ManagedObjectContext>> contexts;
};

Gathering& gathering()
{
    static Gathering state;
    return state;
}

bool gather(const std::shared_ptr<ManagedObjectContext>& context)
{
    // The thread first: the gathering is the main thread's, and other threads save as they ask.
    if (!isMainThread() || !context || context->concurrencyType() != ConcurrencyType::MainQueue)
        return false;
    auto& state = gathering();
    if (state.depth == 0)
        return false;
    const bool known = std::any_of(state.contexts.begin(), state.contexts.end(), [&](const auto& each) {
        return !each.owner_before(context) && !context.owner_before(each);
    });
    if (!known)
        state.contexts.push_back(context);
    // A flush posted to a main queue since replaced (tests install one each) never runs.
    auto backend = mainQueue().backend();
    if (!state.flushPosted || state.flushBackend.lock() != backend) {
        state.flushPosted = true;
        state.flushBackend = backend;
        mainQueue().after(kGatheredSavesWindow, [] { GatheredSaves::flush(); });
    }
    return true;
}

}  // namespace

bool saveToPersistentStore(const std::shared_ptr<ManagedObjectContext>& context, Error* error)
{
    if (gather(context))
        return true;
    bool handedOn = true;  // the receiver itself is always asked
    for (auto current = context; current; current = current->parentContext()) {
        bool identified = true;
        bool ok = true;
        Error failure;
        // Nothing came up from below and nothing waits here: a save from the main thread
        // skips the wait on the store's thread. One trip per level otherwise.
        if (handedOn || mayHaveUnsavedChanges(*current)) {
            current->performAndWait([&] {
                handedOn = current->hasChanges();
                identified = current->obtainPermanentIDs(current->insertedObjects(), &failure);
                if (identified)
                    ok = current->save(&failure);
            });
        }
        if (!identified) {
            if (error)
                *error = failure;
            return false;
        }
        if (!ok) {
            QV_LOG_ERROR(kLogContextPersistence, "MOC save error: {}", failure.description());
            if (error)
                *error = failure;
            return false;
        }
        if (!current->parentContext() && !current->persistentStore()) {
            QV_LOG_WARN(kLogContextPersistence,
                        "Reached the end of the chain of nested managed object contexts without encountering a persistent "
                        "store coordinator. Objects are not fully persisted.");
            return false;
        }
    }
    context->performAndWait([&] { context->noteChangesReachedStore(); });
    return true;
}

bool saveMainContext(const std::shared_ptr<ManagedObjectContext>& context)
{
    Error error;
    if (saveToPersistentStore(context, &error)) {
        WriteFailureNotice::succeeded(WriteFailureNotice::Kind::Store);
        return true;
    }
    if (!error.domain.empty()) {
        QV_LOG_ERROR(kLogContextPersistence, "Error saving main context: {}", error.description());
        WriteFailureNotice::failed(WriteFailureNotice::Kind::Store, error.message);
    }
    return false;
}

GatheredSaves::GatheredSaves()
{
    assertMain();
    ++gathering().depth;
}

GatheredSaves::~GatheredSaves() { --gathering().depth; }

void GatheredSaves::flush()
{
    auto& state = gathering();
    auto contexts = std::move(state.contexts);
    state.contexts.clear();
    state.flushPosted = false;
    // Made outside any scope, even when called from within one.
    const int depth = std::exchange(state.depth, 0);
    for (const auto& weak : contexts) {
        auto context = weak.lock();
        if (!context)
            continue;
        saveMainContext(context);
    }
    state.depth = depth;
}

}  // namespace quorvia
