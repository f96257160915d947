/*
 * Erases a collection in one of two ways: one the server has not seen is deleted from the tenant's
 * local store and the command removed at once, while any other is queued with the provider and its
 * identifier kept.
 */
#include "CoreLib/VFS/Commands/VCCollectionErase.h"

#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/VFSCommandQueue.h"

namespace quorvia {

void VCCollectionErase::run(VFSCommandQueue& queue)
{
    if (neverReachedServer()) {
        if (auto manager = TenantManager::forTenant(tenantID()))
            if (auto dao = manager->dao())
                dao->collection().deleteEntityWithID(AttributeValue{*entityID()}, true);
        // Removed even when no manager or store was found, since no server operation will end this
        // command.
        queue.removeExeCommand(*this);
        return;
    }
    if (auto provider = dataProvider(queue))
        keep(provider->eraseCollection(entityID().value_or(""), deleteOnlyOwnedDocuments()));
}

}  // namespace quorvia
