#pragma once

#include "CoreLib/Persistence/ContentKeeper.h"

namespace quorvia {

class ServiceRegistry;

// The stores of the tenants of `registry`, opened only when the keeper asks for them.
ContentKeeper::TenantStores tenantStoresOf(ServiceRegistry& registry);

// Removes the downloaded content that no synced record of the tenants of `registry` needs (the
// content keeper decides what may go, asking each tenant's store); the files whose content went
// show unsynced through their tenant's status effects. Main thread.
void removeOrphanedContent(ServiceRegistry& registry);

}  // namespace quorvia
