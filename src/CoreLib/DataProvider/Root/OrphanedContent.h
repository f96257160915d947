#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace quorvia {

class DAOTenant;
class ServiceRegistry;

// The stores of the tenants of `registry`, opened only when the sweep asks for them.
using TenantStores = std::function<std::vector<std::shared_ptr<DAOTenant>>()>;
TenantStores tenantStoresOf(ServiceRegistry& registry);

// Removes the entries of the downloads folder that no synced document or file needs and that hold
// nothing unsent, asking each tenant's store (opened only when the downloads folder could be
// read); the content keeper removes them. The files whose content went show unsynced through
// their tenant's status effects. Main thread.
void removeOrphanedContent(ServiceRegistry& registry);

}  // namespace quorvia
