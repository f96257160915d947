#pragma once

namespace quorvia {

class ServiceRegistry;

// Removes the downloaded content that no synced record of the tenants of `registry` needs (the
// content keeper decides what may go, asking each tenant's store); the files whose content went
// show unsynced through their tenant's status effects. Main thread.
void removeOrphanedContent(ServiceRegistry& registry);

}  // namespace quorvia
