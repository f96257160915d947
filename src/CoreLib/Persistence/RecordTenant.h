#pragma once

#include <functional>
#include <memory>

namespace quorvia {

class DBTenant;
class ManagedObjectContext;

// What the records of one tenant store know of their tenant: its record in the general store,
// read on the main thread, and whether it is chosen as a whole, readable from any thread.
// Whoever holds the store gives it; each is asked at every use, since the record changes and
// the tenant may go. The records of a store given none know no tenant.
struct RecordTenant {
    std::function<std::shared_ptr<DBTenant>()> record;
    std::function<bool()> syncedOffMain;

    // The tenant given to the store `context` works on; one that answers nothing when none was.
    static const RecordTenant& of(const ManagedObjectContext* context);
    // Called while the store is set up, before its contexts are shared.
    static void give(ManagedObjectContext& context, const std::shared_ptr<const RecordTenant>& tenant);

    bool given() const { return static_cast<bool>(record); }
    std::shared_ptr<DBTenant> tenantRecord() const { return record ? record() : nullptr; }
    bool tenantSyncedOffMain() const { return syncedOffMain && syncedOffMain(); }
};

}  // namespace quorvia
