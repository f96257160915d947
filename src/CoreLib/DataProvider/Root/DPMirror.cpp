/*
 * Looks up, for one tenant, the parts of the application that read operations need. Nothing is
 * kept between calls: each asks TenantManager or ServiceRegistry afresh, so the answer follows
 * tenants and services as they come and go. A missing one turns into null, false, an empty
 * optional or no action, which callers have to expect.
 */
#include "CoreLib/DataProvider/Root/DPMirror.h"

#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "CoreLib/Persistence/TenantDao.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

std::shared_ptr<DAOTenant> DPMirror::dao(const std::string& tenantID)
{
    auto manager = TenantManager::forTenant(tenantID);
    return manager ? manager->dao() : nullptr;
}

std::shared_ptr<DataProvider> DPMirror::dataProvider(const std::string& tenantID)
{
    auto manager = TenantManager::forTenant(tenantID);
    // The cast yields null when the manager holds another kind of provider.
    return manager ? std::dynamic_pointer_cast<DataProvider>(manager->dataProvider()) : nullptr;
}

bool DPMirror::tenantSynced(const std::string& tenantID)
{
    auto store = GeneralStore::generalCDSOf(ServiceRegistry::shared());
    if (!store)
        return false;
    // The context lives only for this call, so the tenant object must not leave it; just the flag
    // is returned.
    auto context = ManagedObjectContext::create(ConcurrencyType::PrivateQueue, std::make_shared<ImmediateContextQueue>());
    context->setPersistentStore(store->persistentStoreCoordinator());
    TenantDao tenants(context);
    auto tenant = tenants.findByID(tenantID);
    // A tenant the general store does not know counts as not synced.
    return tenant && tenant->synced();
}

std::shared_ptr<SerialQueue> DPMirror::driveQueue()
{
    auto drive = ServiceRegistry::shared().vfs();
    // An unmounted drive is answered like an absent one, so callers need a single null test.
    if (!drive || !drive->mounted())
        return nullptr;
    return drive->queue();
}

std::optional<std::string> DPMirror::mountDirectory(const std::string& tenantID)
{
    auto context = ServiceRegistry::shared().context();
    return context ? context->mountDirectoryForTenant(tenantID) : std::nullopt;
}

bool DPMirror::cloudViewEnabled()
{
    auto drive = ServiceRegistry::shared().vfs();
    return drive && drive->cloudViewEnabled();
}

void DPMirror::refreshPath(const std::string& path)
{
    if (auto workspace = ServiceRegistry::shared().workspace())
        workspace->refreshPath(path);
}

}  // namespace quorvia
