#pragma once

#include "CoreLib/Base/Services/ConflictManagerService.h"
#include "CoreLib/Base/Services/DataProviderService.h"
#include "CoreLib/Base/Services/ReindexContextService.h"
#include "CoreLib/Base/Services/StatusEffectsService.h"
#include "CoreLib/Base/Services/SyncManagerService.h"
#include "CoreLib/Base/Services/TenantManagerService.h"
#include "CoreLib/Base/Services/TenantSettingsService.h"
#include "CoreLib/Base/Services/TimelineService.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvia {

class DAOTenant;
class DBTenant;
class ManagedObjectContext;
class ManagedObjectStore;
struct RecordTenant;
class ServiceRegistry;
class SyncStatusManager;

// Everything that belongs to one tenant while the process runs: its server client, its store
// and data-access objects, its timeline, synchronisation, conflicts, repair state and settings.
// Each part is made on first read. The getters may be called from any thread once the manager
// exists; making, tearing down and removing happen on the main thread. What the store's records
// do on the main thread reaches the tenant's other parts through the observers the manager puts
// on the store it holds.
class TenantManager : public TenantManagerService, public std::enable_shared_from_this<TenantManager> {
public:
    explicit TenantManager(std::string tenantID);
    TenantManager(std::string tenantID, ServiceRegistry& registry);
    ~TenantManager() override;
    TenantManager(const TenantManager&) = delete;
    TenantManager& operator=(const TenantManager&) = delete;

    // The manager of a tenant in the registry's table, when it is a real one.
    static std::shared_ptr<TenantManager> forTenant(const std::string& tenantID);
    static std::shared_ptr<TenantManager> forTenant(const std::string& tenantID, ServiceRegistry& registry);

    std::string tenantID() const override { return tenantID_; }
    // When set, the folder of the tenant store; nothing in the application sets it.
    std::optional<std::filesystem::path> databaseUrl() const;
    void setDatabaseUrl(std::optional<std::filesystem::path> url);
    // The tenant's name, read once from its record.
    std::string name();

    std::shared_ptr<DataProviderService> dataProvider();
    void setDataProvider(std::shared_ptr<DataProviderService> provider);
    // The tenant store; empty when it cannot be opened (logged). The store's records learn their
    // tenant from this manager (`RecordTenant`), also when the store is given.
    std::shared_ptr<ManagedObjectStore> coredata();
    void setCoredata(std::shared_ptr<ManagedObjectStore> store);
    // What a store of this tenant tells its records of their tenant, while this manager lives.
    std::shared_ptr<const RecordTenant> recordTenant();
    std::shared_ptr<DAOTenant> dao();
    void setDao(std::shared_ptr<DAOTenant> dao);
    std::shared_ptr<TimelineService> timeline();
    std::shared_ptr<SyncManagerService> sync();
    void setSync(std::shared_ptr<SyncManagerService> sync);
    std::shared_ptr<ConflictManagerService> conflictManager();
    std::shared_ptr<ReindexContextService> reindexContext();
    void setReindexContext(std::shared_ptr<ReindexContextService> context);
    std::shared_ptr<TenantSettingsService> settings() const { return settings_; }
    // The sync manager's registry.
    std::shared_ptr<SyncStatusManager> statusManager();
    // What the records' own status changes mean beyond the mirror; none without its factory.
    std::shared_ptr<StatusEffectsService> statusEffects() const;

    // Read through the general store on every call; nothing without a record.
    std::shared_ptr<DBTenant> tenant();
    // Off the main thread: whether the tenant is synced as a whole, read in a context of its own.
    bool tenantSyncedOffMain() const;
    // Writes the general store, where the tenant's record lives.
    void saveTenantRecord() const;
    std::optional<std::string> tokenAccess();
    std::optional<std::string> tokenRefresh();

    // Stops the tenant's work: server operations, timeline, settings, sync manager.
    void tearDown() override;
    // Lets go of the tenant store and its data-access objects (before its folder is deleted):
    // afterwards no connection to the store file is open, unless someone else still holds one.
    void releaseStore();

    bool isSyncInProgress() override;
    bool hasConflicts() override;
    void unsyncTenantIncludingExplicitlySyncedNodes() override;

private:
    ServiceRegistry& services() const;
    std::shared_ptr<ManagedObjectStore> coredataLocked();
    // The tenant's reactions to what happens to its records on the main thread.
    void watchRecords(ManagedObjectContext& context);
    void tellRecords(ManagedObjectStore& store);

    const std::string tenantID_;
    ServiceRegistry* services_ = nullptr;  // the shared registry when not given
    std::shared_ptr<TenantSettingsService> settings_;
    std::function<std::shared_ptr<StatusEffectsService>(const std::string&)> makeStatusEffects_;

    mutable std::recursive_mutex mutex_;  // guards every member below
    std::optional<std::filesystem::path> databaseUrl_;
    std::optional<std::string> name_;
    std::shared_ptr<DataProviderService> dataProvider_;
    std::shared_ptr<ManagedObjectStore> coredata_;
    std::shared_ptr<DAOTenant> dao_;
    std::shared_ptr<TimelineService> timeline_;
    std::shared_ptr<SyncManagerService> sync_;
    std::shared_ptr<ConflictManagerService> conflictManager_;
    std::shared_ptr<ReindexContextService> reindexContext_;
};

}  // namespace quorvia
