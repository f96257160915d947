#include "CoreLib/Persistence/ContextStoreAdditions.h"

#include "Platform/Log.h"
#include "Platform/ObjectStore/ContextPendingChanges.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

bool saveToPersistentStore(const std::shared_ptr<ManagedObjectContext>& context, Error* error)
{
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

}  // namespace quorvia
