/*
 * Subscribes to the saves of one context and queues each on another as a merge. If the observed
 * context is an ancestor of the merging one, a second subscription notes the object identifiers of
 * the child's save. The next observed save is compared with that note, and an exact match is
 * dropped as an echo. Both handlers share the note under the mutex.
 */
#include "CoreLib/Persistence/ContextChangeMergingObserver.h"

#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

std::shared_ptr<ContextChangeMergingObserver> ContextChangeMergingObserver::create(
    const std::shared_ptr<ManagedObjectContext>& observedContext, const std::shared_ptr<ManagedObjectContext>& mergeContext)
{
    if (!observedContext)
        throw QVException("NSInvalidArgumentException", "observedContext cannot be `nil`.");
    if (!mergeContext)
        throw QVException("NSInvalidArgumentException", "mergeContext cannot be `nil`.");
    std::shared_ptr<ContextChangeMergingObserver> observer(new ContextChangeMergingObserver());
    observer->observedContext_ = observedContext;
    observer->mergeContext_ = mergeContext;
    // The callbacks hold the observer weakly, so a subscription neither keeps it alive nor calls
    // into it once it is gone.
    std::weak_ptr<ContextChangeMergingObserver> weak = observer;
    observer->observedToken_ = observedContext->addDidSaveObserver([weak](const ContextDidSave& n) {
        if (auto self = weak.lock())
            self->handleManagedObjectContextDidSaveNotification(n);
    });
    // The walk starts at the parent, so passing one context for both roles does not turn on child
    // save detection.
    for (auto ancestor = mergeContext->parentContext(); ancestor; ancestor = ancestor->parentContext()) {
        if (ancestor != observedContext)
            continue;
        QV_LOG_DEBUG(kLogContextPersistence, "Detected observation of ancestor context by child: enabling child context save detection");
        observer->mergeToken_ = mergeContext->addDidSaveObserver([weak](const ContextDidSave& n) {
            if (auto self = weak.lock())
                self->handleManagedObjectContextWillSaveNotification(n);
        });
        break;
    }
    return observer;
}

ContextChangeMergingObserver::~ContextChangeMergingObserver()
{
    // The merge context owns this observer, so it may be half gone here; only the observed
    // context is told.
    if (auto observed = observedContext_.lock())
        observed->removeDidSaveObserver(observedToken_);
}

std::optional<std::set<ObjectID>> ContextChangeMergingObserver::objectIDsFromChildDidSaveNotification() const
{
    std::lock_guard lock(mutex_);
    return childObjectIDs_;
}

void ContextChangeMergingObserver::handleManagedObjectContextWillSaveNotification(const ContextDidSave& notification)
{
    std::lock_guard lock(mutex_);
    childObjectIDs_ = notification.objectIDs();
}

void ContextChangeMergingObserver::handleManagedObjectContextDidSaveNotification(const ContextDidSave& notification)
{
    bool echo;
    {
        std::lock_guard lock(mutex_);
        // After a child save of {A, B}, a parent save of {A, B} is an echo, while {A, B, C} is
        // merged whole. Resolved conflicts force a merge even when the sets are equal.
        echo = childObjectIDs_ && *childObjectIDs_ == notification.objectIDs() && !notification.resolvedConflicts;
        // The note serves one observed save, matching or not; kept longer, it could suppress a
        // later independent save of the same objects.
        childObjectIDs_.reset();
    }
    auto merge = mergeContext_.lock();
    if (!merge || echo)
        return;
    std::weak_ptr<ManagedObjectContext> weakMerge = merge;
    merge->perform([weakMerge, notification] {
        if (auto context = weakMerge.lock())
            context->mergeChangesFromContextDidSave(notification);
    });
}

}  // namespace quorvia
