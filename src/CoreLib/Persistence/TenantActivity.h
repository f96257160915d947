#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvia {

class ManagedObjectContext;

// What the tenant records of the general store know of their tenants' work in progress, for the
// tenant folder's badge: whether a tenant has conflicts and whether its transfers run. Whoever
// holds the general store gives it; each is asked at every use. The records of a store given
// none see neither.
struct TenantActivity {
    std::function<bool(const std::string& tenantID)> conflicts;
    std::function<bool(const std::string& tenantID)> syncing;

    // The activity given to the store `context` works on; one that answers false when none was.
    static const TenantActivity& of(const ManagedObjectContext* context);
    // Called while the store is set up, before its contexts are shared.
    static void give(ManagedObjectContext& context, const std::shared_ptr<const TenantActivity>& activity);

    bool hasConflicts(const std::string& tenantID) const { return conflicts && conflicts(tenantID); }
    bool isSyncing(const std::string& tenantID) const { return syncing && syncing(tenantID); }
};

}  // namespace quorvia
