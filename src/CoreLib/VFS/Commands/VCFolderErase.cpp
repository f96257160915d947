#include "CoreLib/VFS/Commands/VCFolderErase.h"

#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/VFSCommandQueue.h"

namespace quorvia {

void VCFolderErase::run(VFSCommandQueue& queue)
{
    if (neverReachedServer()) {
        if (auto manager = TenantManager::forTenant(tenantID()))
            if (auto dao = manager->dao())
                dao->folder().deleteEntityWithID(AttributeValue{*entityID()}, true);
        queue.removeExeCommand(*this);
        return;
    }
    // Only owned documents, whatever the field says: nothing of others is erased with a folder.
    if (auto provider = dataProvider(queue))
        keep(provider->eraseFolder(entityID().value_or(""), true));
}

}  // namespace quorvia
