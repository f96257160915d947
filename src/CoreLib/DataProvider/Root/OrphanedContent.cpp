/*
 * Hands the content keeper what it needs to sweep the downloads folder: a way to reach the
 * tenants' stores and their status effects.
 */
#include "CoreLib/DataProvider/Root/OrphanedContent.h"

#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/TenantManager.h"

namespace quorvia {

ContentKeeper::TenantStores tenantStoresOf(ServiceRegistry& registry)
{
    // The closure keeps a reference to the registry and runs later, so the registry must outlive
    // it. Tenants without a manager or a store are left out of the list.
    return [&registry] {
        std::vector<std::shared_ptr<DAOTenant>> daos;
        for (const auto& [tenantID, service] : registry.tenants()) {
            auto manager = std::dynamic_pointer_cast<TenantManager>(service);
            if (auto dao = manager ? manager->dao() : nullptr)
                daos.push_back(std::move(dao));
        }
        return daos;
    };
}

void removeOrphanedContent(ServiceRegistry& registry)
{
    // The stores are opened only when there is a downloads folder to sweep.
    ContentKeeper::of(registry).deleteOrphanedDocuments(tenantStoresOf(registry), SyncStatusEffects::ofTenants(registry));
}

}  // namespace quorvia
