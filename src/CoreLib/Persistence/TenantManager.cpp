/*
 * Keeps what one tenant needs while the client runs: its object store, the data access object over
 * it, and the services built for it by the registry's factories. Most of these are made at first
 * use under one mutex and then kept. Opening the store also gives its records a way back to their
 * tenant and registers observers that pass deletions and parent changes on to the sync and
 * conflict services. At the end tearDown stops the services, while releaseStore drops the store
 * and the data access object together.
 */
#include "CoreLib/Persistence/TenantManager.h"

#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "CoreLib/Persistence/RecordFolders.h"
#include "CoreLib/Persistence/RecordTenant.h"
#include "CoreLib/Persistence/TenantRecordCache.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <exception>

namespace quorvia {

namespace {

// A factory that isn't set gives null, so a service may be absent and callers must check. The
// getters don't treat null as made: they ask the factory again at the next call.
template <class T>
std::shared_ptr<T> make(const std::function<std::shared_ptr<T>(const std::string&)>& factory, const std::string& tenantID)
{
    return factory ? factory(tenantID) : nullptr;
}

}  // namespace

TenantManager::TenantManager(std::string tenantID) : TenantManager(std::move(tenantID), ServiceRegistry::shared()) {}

TenantManager::TenantManager(std::string tenantID, ServiceRegistry& registry)
    : tenantID_(std::move(tenantID)), services_(&registry)
{
    // A copy of the registry's set, so that moving `statusEffects` out of it below leaves the
    // registry's own factories intact.
    auto factories = registry.factories();
    settings_ = make(factories.tenantSettings, tenantID_);
    makeStatusEffects_ = std::move(factories.statusEffects);
    // Bundles made without contexts find the tenant's store through its manager.
    static std::once_flag installed;
    // The lookup is shared by the whole process, so only the first manager made installs it. It
    // captures nothing of that manager: the tenant comes in as `id` at each call and is looked up
    // in the shared registry.
    std::call_once(installed, [] {
        DAOTenant::setStoreLookup([](const std::string& id) -> std::shared_ptr<ManagedObjectStore> {
            auto manager = TenantManager::forTenant(id);
            return manager ? manager->coredata() : nullptr;
        });
    });
}

TenantManager::~TenantManager() = default;

std::shared_ptr<TenantManager> TenantManager::forTenant(const std::string& tenantID)
{
    return forTenant(tenantID, ServiceRegistry::shared());
}

std::shared_ptr<TenantManager> TenantManager::forTenant(const std::string& tenantID, ServiceRegistry& registry)
{
    // Null when the registry gives none, and also when what it gives is an object of another type.
    return std::dynamic_pointer_cast<TenantManager>(registry.tenant(tenantID));
}

ServiceRegistry& TenantManager::services() const { return *services_; }

std::optional<std::filesystem::path> TenantManager::databaseUrl() const
{
    std::lock_guard lock(mutex_);
    return databaseUrl_;
}

void TenantManager::setDatabaseUrl(std::optional<std::filesystem::path> url)
{
    std::lock_guard lock(mutex_);
    databaseUrl_ = std::move(url);
}

std::string TenantManager::name()
{
    {
        std::lock_guard lock(mutex_);
        if (name_)
            return *name_;
    }
    auto general = GeneralStore::daoOf(services());
    if (!general)
        return {};
    // mutex_ is not held here: a main thread waiting for it in another getter could never run this
    // block, and both threads would be stuck.
    std::optional<std::string> read = runOnMain([&]() -> std::optional<std::string> {
        auto record = general->tenant().findByID(tenantID_);
        return record ? std::optional<std::string>(record->name()) : std::nullopt;
    });
    std::lock_guard lock(mutex_);
    // Another thread may have stored the name meanwhile, and then that one stays. If no record was
    // found the name stays unset, so the next call reads again instead of keeping an empty one.
    if (read && !name_)
        name_ = read;
    return name_.value_or(std::string());
}

std::shared_ptr<DataProviderService> TenantManager::dataProvider()
{
    std::lock_guard lock(mutex_);
    // The factory runs with mutex_ held, so two threads that ask at once get the same provider and
    // not one each. The other getters of this kind work alike.
    if (!dataProvider_)
        dataProvider_ = make(services().factories().dataProvider, tenantID_);
    return dataProvider_;
}

void TenantManager::setDataProvider(std::shared_ptr<DataProviderService> provider)
{
    std::lock_guard lock(mutex_);
    dataProvider_ = std::move(provider);
}

std::shared_ptr<ManagedObjectStore> TenantManager::coredata()
{
    std::lock_guard lock(mutex_);
    return coredataLocked();
}

// The caller must hold mutex_, which guards `coredata_` and `databaseUrl_`.
std::shared_ptr<ManagedObjectStore> TenantManager::coredataLocked()
{
    if (coredata_)
        return coredata_;
    const bool inMemory = services().isUnitTesting();
    std::filesystem::path folder;
    // A URL set beforehand wins, in unit tests too. Otherwise the tenant's data folder is used, or
    // in unit tests, where the store is opened in memory, the bare tenant ID.
    if (databaseUrl_) {
        folder = *databaseUrl_;
    } else if (!inMemory) {
        auto tenantFolder = services().context()->dataDirectoryURLForTenant(tenantID_);
        if (!tenantFolder)
            return nullptr;
        folder = *tenantFolder;
    } else {
        folder = tenantID_;
    }
    // Opening may throw. The exception ends here and `coredata_` stays empty, so callers see null
    // and a later call tries to open the store again.
    try {
        coredata_ = ManagedObjectStore::openTenant(folder.string(), inMemory, RecordFolders::of(services().context()));
    } catch (const std::exception& exception) {
        QV_LOG_ERROR(kLogContextPersistence, "Error opening the store of tenant {}: {}", tenantID_, exception.what());
        return nullptr;
    }
    // All of this happens before the lock is released, so no other thread gets the store through
    // coredata() while its records don't know their tenant yet.
    coredata_->mainQueueManagedObjectContext()->setTenantID(tenantID_);
    coredata_->persistentStoreManagedObjectContext()->setTenantID(tenantID_);
    tellRecords(*coredata_);
    watchRecords(*coredata_->mainQueueManagedObjectContext());
    ContentKeeper::of(*services_).watchDeletions(*coredata_);
    return coredata_;
}

void TenantManager::setCoredata(std::shared_ptr<ManagedObjectStore> store)
{
    std::lock_guard lock(mutex_);
    coredata_ = std::move(store);
    // Null just drops the store; the next coredata() opens one again.
    if (!coredata_)
        return;
    tellRecords(*coredata_);
    if (coredata_->mainQueueManagedObjectContext())
        watchRecords(*coredata_->mainQueueManagedObjectContext());
}

void TenantManager::watchRecords(ManagedObjectContext& context)
{
    // The store may outlive its manager.
    std::weak_ptr<TenantManager> weak = weak_from_this();
    context.addRecordObserver({
        [weak](ManagedObject& record) {
            // Only files deleted on the main thread matter here. For other records or threads
            // `file` is null, so the manager isn't even locked.
            auto* file = isMainThread() ? dynamic_cast<DBFile*>(&record) : nullptr;
            auto manager = file ? weak.lock() : nullptr;
            if (!manager)
                return;
            // A deleted file's pending items leave the registry at once.
            if (auto sync = manager->sync())
                sync->nodeDeleted(record.objectID());
            // A failed file no longer holds its container in the failed state.
            if (file->currentSyncStatus() == CurrentSyncStatusTransferFailed)
                if (auto container = file->parent())
                    container->childBecameSynced(effectsOrNone(manager->statusEffects()));
        },
        [weak](ManagedObject&, const std::string& key) {
            // An item's ancestors changed (only items have a parent): the conflicts below
            // containers are computed anew.
            if (key != "parent" || !isMainThread())
                return;
            auto manager = weak.lock();
            // Reloading is skipped when there are no conflicts, since a move then has nothing
            // below a container to count anew.
            auto conflicts = manager ? manager->conflictManager() : nullptr;
            if (conflicts && conflicts->hasConflicts())
                conflicts->reloadData();
        },
    });
}

std::shared_ptr<const RecordTenant> TenantManager::recordTenant()
{
    auto tenant = std::make_shared<RecordTenant>();
    // Weak because this manager holds the store whose records are given these lookups: a strong
    // pointer would close a cycle, and neither would be freed.
    std::weak_ptr<TenantManager> weak = weak_from_this();
    tenant->record = [weak]() -> std::shared_ptr<DBTenant> {
        auto manager = weak.lock();
        return manager ? manager->tenant() : nullptr;
    };
    tenant->syncedOffMain = [weak] {
        auto manager = weak.lock();
        return manager && manager->tenantSyncedOffMain();
    };
    return tenant;
}

void TenantManager::tellRecords(ManagedObjectStore& store)
{
    // Both contexts share one set of lookups, so a record answers alike whichever context loaded
    // it. A context the store doesn't have is skipped.
    auto tenant = recordTenant();
    for (const auto& context : {store.mainQueueManagedObjectContext(), store.persistentStoreManagedObjectContext()})
        if (context)
            RecordTenant::give(*context, tenant);
}

std::shared_ptr<DAOTenant> TenantManager::dao()
{
    std::lock_guard lock(mutex_);
    if (dao_)
        return dao_;
    // mutex_ is already held, so the store comes from coredataLocked and not from coredata(),
    // which would lock again. Without a store no data access object is kept, and the next call
    // tries once more.
    auto store = coredataLocked();
    if (!store)
        return nullptr;
    dao_ = std::make_shared<DAOTenant>(tenantID_, store->mainQueueManagedObjectContext(),
                                       store->persistentStoreManagedObjectContext());
    return dao_;
}

void TenantManager::setDao(std::shared_ptr<DAOTenant> dao)
{
    std::lock_guard lock(mutex_);
    dao_ = std::move(dao);
}

std::shared_ptr<TimelineService> TenantManager::timeline()
{
    std::lock_guard lock(mutex_);
    if (!timeline_)
        timeline_ = make(services().factories().timeline, tenantID_);
    return timeline_;
}

std::shared_ptr<SyncManagerService> TenantManager::sync()
{
    std::lock_guard lock(mutex_);
    if (!sync_)
        sync_ = make(services().factories().syncManager, tenantID_);
    return sync_;
}

void TenantManager::setSync(std::shared_ptr<SyncManagerService> sync)
{
    std::lock_guard lock(mutex_);
    sync_ = std::move(sync);
}

std::shared_ptr<ConflictManagerService> TenantManager::conflictManager()
{
    std::lock_guard lock(mutex_);
    if (!conflictManager_)
        conflictManager_ = make(services().factories().conflictManager, tenantID_);
    return conflictManager_;
}

std::shared_ptr<ReindexContextService> TenantManager::reindexContext()
{
    std::lock_guard lock(mutex_);
    if (!reindexContext_)
        reindexContext_ = make(services().factories().reindexContext, tenantID_);
    return reindexContext_;
}

void TenantManager::setReindexContext(std::shared_ptr<ReindexContextService> context)
{
    std::lock_guard lock(mutex_);
    reindexContext_ = std::move(context);
}

std::shared_ptr<SyncStatusManager> TenantManager::statusManager()
{
    auto manager = sync();
    return manager ? manager->statusManager() : nullptr;
}

// Made anew at each call and not kept, unlike the other services; it needs no lock, as the factory
// is set in the constructor.
std::shared_ptr<StatusEffectsService> TenantManager::statusEffects() const { return make(makeStatusEffects_, tenantID_); }

bool TenantManager::tenantSyncedOffMain() const
{
    auto store = GeneralStore::generalCDSOf(services());
    if (!store)
        return false;
    // A context of its own over the general store's coordinator, so that the records of the main
    // context aren't touched from another thread. It lasts for this call only, and nothing but a
    // bool leaves it.
    auto context = ManagedObjectContext::create(ConcurrencyType::PrivateQueue, std::make_shared<ImmediateContextQueue>());
    context->setPersistentStore(store->persistentStoreCoordinator());
    TenantDao dao(context);
    auto tenant = dao.findByID(tenantID_);
    return tenant && tenant->synced();
}

void TenantManager::saveTenantRecord() const
{
    if (auto general = GeneralStore::daoOf(services()))
        general->save();
}

std::shared_ptr<DBTenant> TenantManager::tenant()
{
    auto general = GeneralStore::daoOf(services());
    return general ? tenantRecordFor(*general, tenantID_) : nullptr;
}

std::optional<std::string> TenantManager::tokenAccess()
{
    // Asked of the record each time and not kept in the manager, so a token replaced in the record
    // is what the next caller gets. The refresh token is read the same way.
    auto record = tenant();
    return record ? record->tokenAccess() : std::nullopt;
}

std::optional<std::string> TenantManager::tokenRefresh()
{
    auto record = tenant();
    return record ? record->tokenRefresh() : std::nullopt;
}

void TenantManager::tearDown()
{
    // The providers are cancelled and the timeline stops observing before the sync manager is torn
    // down, so these two are told to stop while it is still there.
    if (auto provider = dataProvider())
        provider->cancelAllProviders();
    if (auto poller = timeline())
        poller->stopObserving();
    if (settings_)
        settings_->tearDown();
    if (auto manager = sync())
        manager->tearDown();
    // Dropped so that a later sync() makes a fresh manager instead of giving out the one just torn
    // down.
    setSync(nullptr);
}

void TenantManager::releaseStore()
{
    std::shared_ptr<ManagedObjectStore> store;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but waited for after it: work still queued may call a getter of
        // this manager and need mutex_, which would block forever if it were held during the wait.
        store = std::move(coredata_);
        // It was built on the contexts of the store being released, so it goes too; the next dao()
        // opens the store again and makes a new one.
        dao_.reset();
    }
    // What the persistent-store context still has queued runs before the store goes.
    if (store && store->persistentStoreManagedObjectContext())
        store->persistentStoreManagedObjectContext()->performAndWait([] {});
}

bool TenantManager::isSyncInProgress()
{
    // mutex_ is held only while the pointer is fetched. The question is put outside the lock, and
    // the local pointer keeps the manager alive even if setSync replaces it meanwhile.
    auto manager = sync();
    return manager && manager->isSyncInProgress();
}

bool TenantManager::hasConflicts()
{
    auto conflicts = conflictManager();
    return conflicts && conflicts->hasConflicts();
}

void TenantManager::unsyncTenantIncludingExplicitlySyncedNodes()
{
    if (auto manager = sync())
        manager->unsyncTenantIncludingExplicitlySyncedNodes(true);
}

}  // namespace quorvia
