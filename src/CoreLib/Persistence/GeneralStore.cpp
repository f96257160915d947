/*
 * Opens the general record store on first use and answers tenant queries from it. installStores
 * sets up the shared secret store and the default context for data-access objects; generalCDS
 * opens the store and dao builds on it, each keeping its result under mutex_. Tenant queries run
 * on the main thread and hand back flags and strings, so no record leaves that thread.
 */
#include "CoreLib/Persistence/GeneralStore.h"

#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/TenantManagerService.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GenericDao.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "CoreLib/Persistence/RecordFolders.h"
#include "CoreLib/Persistence/TenantActivity.h"
#include "CoreLib/Persistence/TenantRecordCache.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/SecretStore.h"

#include <exception>

namespace quorvia {

GeneralStore::GeneralStore(ServiceRegistry& registry) : registry_(registry) {}

void GeneralStore::installStores(ServiceRegistry& registry)
{
    // Without a data directory the shared secret store is left as it was.
    if (auto data = registry.context()->dataDirectoryURL())
        SecretStore::setShared(SecretStore::openDefault(data->string()));
    // The store is looked up when a data-access object first needs it, not now, so installing
    // opens nothing. The registry is held by reference and must outlive the provider.
    GenericDao::setDefaultContextProvider([&registry]() -> std::shared_ptr<ManagedObjectContext> {
        auto store = GeneralStore::generalCDSOf(registry);
        return store ? store->mainQueueManagedObjectContext() : nullptr;
    });
}

GeneralStore::~GeneralStore() = default;

std::shared_ptr<ManagedObjectStore> GeneralStore::generalCDSOf(ServiceRegistry& registry)
{
    auto store = std::dynamic_pointer_cast<GeneralStore>(registry.generalStore());
    return store ? store->generalCDS() : nullptr;
}

std::shared_ptr<DAOGeneral> GeneralStore::daoOf(ServiceRegistry& registry)
{
    auto store = std::dynamic_pointer_cast<GeneralStore>(registry.generalStore());
    return store ? store->dao() : nullptr;
}

std::shared_ptr<ManagedObjectStore> GeneralStore::generalCDS()
{
    // Held during the opening too, so threads that ask at the same time share one store instead of
    // opening two.
    std::lock_guard lock(mutex_);
    if (store_)
        return store_;
    bool inMemory = registry_.isUnitTesting();
    std::string directory;
    if (!inMemory) {
        auto data = registry_.context()->dataDirectoryURL();
        // Nothing is remembered on this path or after a failed opening, so the next call tries
        // again.
        if (!data)
            return nullptr;
        directory = data->string();
    }
    try {
        store_ = ManagedObjectStore::openGeneral(directory, inMemory, RecordFolders::of(registry_.context()));
        // Runs with mutex_ held; calling generalCDS or dao from inside it would deadlock, as the
        // mutex is not recursive.
        tellTenantRecords(*store_);
    } catch (const std::exception& exception) {
        QV_LOG_ERROR(kLogContextPersistence, "Error opening the general store: {}", exception.what());
    }
    return store_;
}

void GeneralStore::tellTenantRecords(ManagedObjectStore& store)
{
    auto activity = std::make_shared<TenantActivity>();
    // The manager is looked up at each question, so tenants added or removed later are answered
    // correctly; a tenant without a manager has no conflicts.
    activity->conflicts = [&registry = registry_](const std::string& tenantID) {
        auto manager = registry.tenant(tenantID);
        return manager && manager->hasConflicts();
    };
    activity->syncing = [&registry = registry_](const std::string& tenantID) {
        auto manager = registry.tenant(tenantID);
        return manager && manager->isSyncInProgress();
    };
    // Both contexts share one activity object, so records give the same answers whichever context
    // they come from.
    for (const auto& context : {store.persistentStoreManagedObjectContext(), store.mainQueueManagedObjectContext()})
        if (context)
            TenantActivity::give(*context, activity);
}

std::shared_ptr<DAOGeneral> GeneralStore::dao()
{
    // Must come before the lock below, because generalCDS takes mutex_ itself.
    auto store = generalCDS();
    if (!store)
        return nullptr;
    std::lock_guard lock(mutex_);
    if (!dao_)
        dao_ = std::make_shared<DAOGeneral>(store);
    return dao_;
}

bool GeneralStore::hasTenants()
{
    auto general = dao();
    // A store that cannot be opened reads as having no tenants.
    if (!general)
        return false;
    return runOnMain([&] { return !general->tenant().isEmpty(); });
}

std::vector<std::string> GeneralStore::servedTenantIDs()
{
    auto general = dao();
    if (!general)
        return {};
    // The identifiers are copied out on the main thread. Capturing by reference relies on
    // runOnMain returning only after the block has finished.
    return runOnMain([&] {
        std::vector<std::string> identifiers;
        for (const auto& tenant : general->tenant().findServed())
            identifiers.push_back(tenant->entityID());
        return identifiers;
    });
}

std::optional<std::string> GeneralStore::tenantFilename(const std::string& tenantID)
{
    auto general = dao();
    if (!general)
        return std::nullopt;
    // The return type is spelled out because the branches return different types. Empty means that
    // either the store or the tenant's record was not found.
    return runOnMain([&]() -> std::optional<std::string> {
        auto tenant = tenantRecordFor(*general, tenantID);
        if (!tenant)
            return std::nullopt;
        return tenant->filename();
    });
}

}  // namespace quorvia
