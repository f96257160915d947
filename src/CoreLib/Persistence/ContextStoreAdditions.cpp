#include "CoreLib/Persistence/ContextStoreAdditions.h"

#include "Platform/Log.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

bool saveToPersistentStore(const std::shared_ptr<ManagedObjectContext>& context, Error* error)
{
    for (auto current = context; current; current = current->parentContext()) {
        bool ok = false;
        Error failure;
        current->performAndWait([&] { ok = current->obtainPermanentIDs(current->insertedObjects(), &failure); });
        if (!ok) {
            if (error)
                *error = failure;
            return false;
        }
        current->performAndWait([&] { ok = current->save(&failure); });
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
