/*
 * Keeps, per tenant, a two-way index between waiters and the records they depend on, and turns
 * store saves into calls of the matching looks. `watch` fills the index and attaches observers; an
 * observer posts the changed IDs to the main queue, where `saved` finds the waiters and calls
 * them. The table has no lock: whatever touches it must run on the main thread.
 */
#include "CoreLib/FileTransferManager/FolderWaits.h"

#include "Platform/MainQueue.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace quorvia {

namespace {

struct Waiter {
    // Kept so that `unindex` can reach this waiter's entries in `byRecord` without scanning the
    // whole index.
    std::vector<ObjectID> records;
    FolderWaits::Look look;
};

struct TenantWaits {
    // Weak, so that observing does not keep a context alive; the int is the token that removes the
    // observer.
    std::vector<std::pair<std::weak_ptr<ManagedObjectContext>, int>> observed;
    std::map<std::uint64_t, Waiter> waiters;
    std::unordered_map<ObjectID, std::set<std::uint64_t>> byRecord;
};

std::map<std::string, TenantWaits>& table()
{
    static std::map<std::string, TenantWaits> waits;
    return waits;
}

void unindex(TenantWaits& waits, std::uint64_t waiter)
{
    auto found = waits.waiters.find(waiter);
    if (found == waits.waiters.end())
        return;
    for (const auto& record : found->second.records) {
        auto indexed = waits.byRecord.find(record);
        // A record listed twice is already gone from the index on its second pass.
        if (indexed == waits.byRecord.end())
            continue;
        indexed->second.erase(waiter);
        if (indexed->second.empty())
            waits.byRecord.erase(indexed);
    }
    waits.waiters.erase(found);
}

void saved(const std::string& tenantID, const std::set<ObjectID>& changed)
{
    assertMain();
    auto tenant = table().find(tenantID);
    // The last waiter may have been forgotten between the save and this turn.
    if (tenant == table().end())
        return;
    // A set, so a waiter is called once per save: if records A and B both changed and waiter 7
    // depends on both, `woken` is just {7}.
    std::set<std::uint64_t> woken;
    for (const auto& record : changed)
        if (auto indexed = tenant->second.byRecord.find(record); indexed != tenant->second.byRecord.end())
            woken.insert(indexed->second.begin(), indexed->second.end());
    // Taken first: a look may forget its waiter or watch again.
    std::vector<FolderWaits::Look> looks;
    for (auto waiter : woken)
        if (auto found = tenant->second.waiters.find(waiter); found != tenant->second.waiters.end())
            looks.push_back(found->second.look);
    // `tenant` must not be used from here on: a look that forgets the last waiter erases that
    // entry.
    for (const auto& look : looks)
        look();
}

void observe(const std::string& tenantID, TenantWaits& waits,
             const std::vector<std::shared_ptr<ManagedObjectContext>>& contexts)
{
    std::erase_if(waits.observed, [](const auto& entry) { return entry.first.expired(); });
    for (const auto& context : contexts) {
        if (!context)
            continue;
        bool known = false;
        for (const auto& [observed, token] : waits.observed)
            known = known || observed.lock() == context;
        if (known)
            continue;
        // The timeline's handlers save on the store's own context, the rest on the main one, on
        // whichever thread the context runs.
        const int token = context->addDidSaveObserver([tenantID](const ContextDidSave& save) {
            // Captures copies of the IDs and the tenant's name, since by the time this runs the
            // save object may be gone and `forget` may have erased the `TenantWaits`.
            mainQueue().async([tenantID, changed = save.objectIDs()] { saved(tenantID, changed); });
        });
        waits.observed.emplace_back(context, token);
    }
}

}  // namespace

void FolderWaits::watch(const std::string& tenantID, const std::vector<std::shared_ptr<ManagedObjectContext>>& contexts,
                        std::uint64_t waiter, std::vector<ObjectID> records, Look look)
{
    assertMain();
    auto& waits = table()[tenantID];
    // Must come before the new records go in, as it works from the old list: when waiter 7 goes
    // from {A, B} to {B, C}, a save of A no longer wakes it.
    unindex(waits, waiter);
    for (const auto& record : records)
        waits.byRecord[record].insert(waiter);
    waits.waiters[waiter] = Waiter{std::move(records), std::move(look)};
    observe(tenantID, waits, contexts);
}

void FolderWaits::forget(const std::string& tenantID, std::uint64_t waiter)
{
    assertMain();
    auto tenant = table().find(tenantID);
    if (tenant == table().end())
        return;
    unindex(tenant->second, waiter);
    if (!tenant->second.waiters.empty())
        return;
    // The tokens live in the entry, so observers are removed before it is erased.
    for (const auto& [context, token] : tenant->second.observed)
        if (auto alive = context.lock())
            alive->removeDidSaveObserver(token);
    table().erase(tenant);
}

std::size_t FolderWaits::observers(const std::string& tenantID)
{
    assertMain();
    auto tenant = table().find(tenantID);
    if (tenant == table().end())
        return 0;
    std::size_t alive = 0;
    // Expired contexts stay listed until the next `watch` prunes them, so they are skipped here.
    for (const auto& [context, token] : tenant->second.observed)
        alive += context.expired() ? 0 : 1;
    return alive;
}

std::size_t FolderWaits::waiters(const std::string& tenantID)
{
    assertMain();
    auto tenant = table().find(tenantID);
    return tenant == table().end() ? 0 : tenant->second.waiters.size();
}

}  // namespace quorvia
