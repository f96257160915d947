/*
 * Brings offline choices back to life after a mount. A recorded list of tenants is taken out of
 * the context and replayed: each tenant's containers are fetched first, and the choices are
 * applied on the main thread once that succeeds, because the sync calls look containers up in the
 * store. With no list, the stores themselves are searched for syncs that did not finish, and those
 * are started again through SyncManager. A failed first fetch puts the record back into the
 * context, so the list there is both input and retry queue.
 */
#include "CoreLib/Sync/SyncInitial.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/DataProvider/Root/OfflineChoice.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Sync/OSACommands.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace quorvia {

namespace {

// Looked up among the updater's executed steps; finding it there sends the records to the handler
// that works with collections.
constexpr const char* kLegacyInitialSyncStep = "000_030_000";

void saveGeneralStore()
{
    if (auto general = GeneralStore::daoOf(ServiceRegistry::shared()))
        general->save();
}

// Keeps a tenant's choices for the next mount of this run after its fetch failed for good.
void keepForNextMount(const InitialSyncTenantRecord& record)
{
    // Appends to whatever is listed already, so several failing tenants do not overwrite each
    // other's records.
    auto context = ServiceRegistry::shared().context();
    auto kept = context->initialSyncTenants().value_or(ValueList{});
    QV_LOG_WARN(kLogContextTimeline, "SyncInitial: fetch failed for tenant {}; its offline choices wait for the next mount.",
                X(record.name));
    kept.push_back(record.toValue());
    context->setInitialSyncTenants(std::move(kept));
}

// Runs `then` on the main thread after the request's success; a request that ends otherwise
// (and was not cancelled by a logout) keeps the record for the next mount.
void onSuccess(const std::shared_ptr<DPAbstract>& request, const InitialSyncTenantRecord& record,
               std::function<void()> then)
{
    if (!request) {
        keepForNextMount(record);
        return;
    }
    // Shared by both blocks, which may run on different threads: it tells the completion block
    // whether the request ended well.
    auto succeeded = std::make_shared<std::atomic<bool>>(false);
    request->setSuccessCompletionBlock([succeeded, then = std::move(then)](const std::optional<UserInfo>&) {
        succeeded->store(true);
        onMain(then);
    });
    // A strong pointer here would make the request own itself through its own completion block.
    std::weak_ptr<DPAbstract> weak = request;
    request->setCompletionBlock([succeeded, weak, record] {
        auto finished = weak.lock();
        // If the request is already gone its cancellation can no longer be read, and the record is
        // kept as for a failure.
        if (succeeded->load() || (finished && finished->isCancelled()))
            return;
        onMain([record] { keepForNextMount(record); });
    });
}

std::shared_ptr<DBTenant> tenantRecord(const std::string& tenantID)
{
    auto general = GeneralStore::daoOf(ServiceRegistry::shared());
    return general ? general->tenant().findByID(tenantID) : nullptr;
}

// A whole-tenant sync stopped before its files were all recorded: a root container not yet
// synced (or none at all) says the folder fetch never finished.
bool rootContainersUnfinished(DAOTenant& dao)
{
    auto roots = dao.iFolder().findRootVisible();
    return roots.empty() || std::any_of(roots.begin(), roots.end(), [](const auto& root) {
               return root->currentSyncStatus() == CurrentSyncStatusUnsynced ||
                      root->currentSyncStatus() == CurrentSyncStatusSyncing;
           });
}

}  // namespace

void SyncInitial::syncInitialTenantsIfNeeded()
{
    assertMain();
    auto& registry = ServiceRegistry::shared();
    auto context = registry.context();
    auto listed = context->initialSyncTenants();
    // A missing list and an empty one differ: only a missing one resumes leftovers, while an empty
    // one goes to a handler that has nothing to loop over.
    if (!listed) {
        continueAnyLeftoverSync();
        return;
    }
    // Cleared before any request starts, so that records put back by keepForNextMount begin a
    // fresh list and do not join the one being applied now.
    context->setInitialSyncTenants(std::nullopt);
    std::vector<InitialSyncTenantRecord> records;
    // Entries that cannot be read as a record are left out; the others still apply.
    for (const auto& value : *listed)
        if (auto record = InitialSyncTenantRecord::fromValue(value))
            records.push_back(std::move(*record));
    auto updater = registry.appUpdater();
    auto steps = updater ? updater->executedSteps() : std::vector<std::string>{};
    if (std::find(steps.begin(), steps.end(), kLegacyInitialSyncStep) != steps.end())
        handleLegacyInitialTenantSync(records);
    else
        handleDefaultInitialTenantSync(records);
}

void SyncInitial::handleLegacyInitialTenantSync(const std::vector<InitialSyncTenantRecord>& records)
{
    for (const auto& record : records) {
        auto manager = TenantManager::forTenant(record.id);
        auto provider = manager ? DataProvider::forTenant(record.id) : nullptr;
        if (!provider)
            continue;
        // The record is copied into the block, as the vector it comes from may be gone when the
        // answer arrives. The manager is looked up again inside for the same delay: the tenant may
        // have left meanwhile.
        onSuccess(provider->retrieveCollections(), record, [record] {
            auto manager = TenantManager::forTenant(record.id);
            auto sync = manager ? manager->sync() : nullptr;
            if (!sync)
                return;
            // A whole-tenant choice covers its collections, so the list of single ones is not
            // looked at.
            if (record.syncStatus > 0) {
                sync->syncTenant();
                return;
            }
            if (record.syncedCollections.empty())
                return;
            if (auto tenant = tenantRecord(record.id)) {
                tenant->setSyncStatus(TenantSyncStatusMixed);
                saveGeneralStore();
            }
            for (const auto& collectionID : record.syncedCollections)
                sync->syncCollection(collectionID);
        });
    }
}

void SyncInitial::handleDefaultInitialTenantSync(const std::vector<InitialSyncTenantRecord>& records)
{
    for (const auto& record : records) {
        auto manager = TenantManager::forTenant(record.id);
        auto provider = manager ? DataProvider::forTenant(record.id) : nullptr;
        if (!provider)
            continue;
        onSuccess(provider->retrieveRootIFolders(), record, [record] {
            auto manager = TenantManager::forTenant(record.id);
            auto sync = manager ? manager->sync() : nullptr;
            if (!sync)
                return;
            if (record.syncStatus > 0)
                sync->syncTenant();
            // Unlike the collection handler, this one applies single entities even after a
            // whole-tenant sync. The syncedOrMixed() test keeps the tenant from being lowered from
            // synced to mixed.
            if (!record.syncedEntities.empty()) {
                if (auto tenant = tenantRecord(record.id); tenant && !tenant->syncedOrMixed()) {
                    tenant->setSyncStatus(TenantSyncStatusMixed);
                    saveGeneralStore();
                }
            }
            for (const auto& entityID : record.syncedEntities) {
                // Reuses the scripting command because it fetches a container the store does not
                // have yet. Tenant "T1" and entity "F9" become "T1.F9", which splitParameter()
                // takes apart again. No callback is set, so the outcome is not reported here.
                OSASyncContainer command;
                command.setDirectParameter(fmt::format("{}.{}", record.id, entityID));
                command.performDefaultImplementation();
            }
        });
    }
}

void SyncInitial::continueAnyLeftoverSync()
{
    auto general = GeneralStore::daoOf(ServiceRegistry::shared());
    if (!general)
        return;
    for (const auto& tenant : general->tenant().findAll()) {
        auto manager = TenantManager::forTenant(tenant->entityID());
        if (!manager)
            continue;
        // A tenant synced as a whole is restarted as a whole and then skipped with continue. One
        // whose content is complete falls through to the single choices below.
        if (tenant->synced()) {
            auto dao = manager->dao();
            if (dao && (tenant->hasUnsyncedContent(dao->moc()) || rootContainersUnfinished(*dao))) {
                auto effects = SyncStatusEffects::forTenant(tenant->entityID(), ServiceRegistry::shared());
                // Files still marked as syncing belong to downloads that an earlier run did not
                // finish; they go back to unsynced before the sync starts over.
                tenant->convertSyncingFilesToUnsynced(dao->moc(), effects);
                QV_LOG_INFO(kLogContextTimeline, "SyncInitial: continuing syncing tenant: {}", X(tenant->name()));
                if (auto sync = manager->sync())
                    sync->syncTenant();
                continue;
            }
        }
        auto effects = SyncStatusEffects::forTenant(tenant->entityID(), ServiceRegistry::shared());
        auto dao = manager->dao();
        tenant->convertSyncingFilesToUnsynced(dao ? dao->moc() : nullptr, effects);
        if (!dao)
            continue;
        auto chosen = dao->node().findDesiredForSync();
        // Gathered in full before the next loop, since a chosen node may come ahead of its own
        // container in the list.
        std::vector<std::shared_ptr<DBIFolder>> containers;
        for (const auto& node : chosen)
            if (auto container = std::dynamic_pointer_cast<DBIFolder>(node))
                containers.push_back(container);
        auto sync = manager->sync();
        for (const auto& node : chosen) {
            // The fetch of a chosen container covers what lies below it. With collection C, its
            // folder F and a file in F all chosen, only C is started.
            if (node->currentSyncStatus() == CurrentSyncStatusSynced || node->hasAncestorIn(containers))
                continue;
            // A folder is already recorded as chosen: marking it again would refuse the fetch.
            if (std::dynamic_pointer_cast<DBFolder>(node) && sync)
                sync->syncFolder(node->entityID(), false);
            else
                OfflineChoice::keep(node, sync.get());
        }
    }
}

}  // namespace quorvia
