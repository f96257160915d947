#pragma once

#include <string>

namespace quorvia {

// What the registry needs of a tenant's `TenantManager`.
class TenantManagerService {
public:
    virtual ~TenantManagerService() = default;
    virtual std::string tenantID() const = 0;
    // Stops the tenant's work: server operations, timeline, settings, sync manager.
    virtual void tearDown() = 0;
    // Whether the tenant's sync status registry has nodes in transfer or a batch in progress.
    virtual bool isSyncInProgress() = 0;
    // Whether the tenant's conflict manager holds conflicts.
    virtual bool hasConflicts() = 0;
    // The sync manager (made anew after a tear-down) unsyncs the tenant, chosen nodes included.
    virtual void unsyncTenantIncludingExplicitlySyncedNodes() = 0;
};

}  // namespace quorvia
