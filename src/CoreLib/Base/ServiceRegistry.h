#pragma once

#include "CoreLib/Base/Services/AlertPresenter.h"
#include "CoreLib/Base/Services/AuthService.h"
#include "CoreLib/Base/Services/ConflictManagerService.h"
#include "CoreLib/Base/Services/DataProviderService.h"
#include "CoreLib/Base/Services/FileTransferService.h"
#include "CoreLib/Base/Services/FinderService.h"
#include "CoreLib/Base/Services/GeneralStoreService.h"
#include "CoreLib/Base/Services/MountPathService.h"
#include "CoreLib/Base/Services/PopoverService.h"
#include "CoreLib/Base/Services/ReindexContextService.h"
#include "CoreLib/Base/Services/StatusEffectsService.h"
#include "CoreLib/Base/Services/SyncManagerService.h"
#include "CoreLib/Base/Services/TenantManagerService.h"
#include "CoreLib/Base/Services/TenantSettingsService.h"
#include "CoreLib/Base/Services/TimelineService.h"
#include "CoreLib/Base/Services/UpdateManagerService.h"
#include "CoreLib/Base/Services/UpdateStepRunnerService.h"
#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/Base/Services/WorkspaceService.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvia {

class Configuration;
class ContentKeeper;
class Context;
class SerialQueue;
class NotificationCenter;
class QVUINotificationManager;
class Theme;
class UserDefaults;

// How each service of another subsystem is made on its first use. The application fills them in
// (with scripted stand-ins where a subsystem has none); a service without a factory is empty.
struct ServiceFactories {
    std::function<std::shared_ptr<VFSService>()> vfs;
    std::function<std::shared_ptr<FileTransferService>()> fileTransferManager;
    std::function<std::shared_ptr<UpdateManagerService>()> updateManager;
    std::function<std::shared_ptr<FinderService>()> finder;
    std::function<std::shared_ptr<PopoverService>()> popoverManager;
    std::function<std::shared_ptr<MountPathService>()> mountPathCollisionHandler;
    std::function<std::shared_ptr<UpdateStepRunnerService>()> appUpdater;
    std::function<std::shared_ptr<AuthService>()> authManager;
    std::function<std::shared_ptr<GeneralStoreService>()> generalStore;
    std::function<std::shared_ptr<TenantManagerService>(const std::string& tenantID)> tenantManager;
    std::function<std::shared_ptr<WorkspaceService>()> workspace;
    std::function<std::shared_ptr<AlertPresenter>()> alertPresenter;
    // The default theme, following the interface style in the user defaults.
    std::function<std::shared_ptr<Theme>()> theme = defaultTheme;
    // The per-tenant parts a `TenantManager` makes on first use.
    std::function<std::shared_ptr<DataProviderService>(const std::string& tenantID)> dataProvider;
    std::function<std::shared_ptr<TimelineService>(const std::string& tenantID)> timeline;
    std::function<std::shared_ptr<SyncManagerService>(const std::string& tenantID)> syncManager;
    std::function<std::shared_ptr<ConflictManagerService>(const std::string& tenantID)> conflictManager;
    std::function<std::shared_ptr<TenantSettingsService>(const std::string& tenantID)> tenantSettings;
    std::function<std::shared_ptr<ReindexContextService>(const std::string& tenantID)> reindexContext;
    // Made anew for each use, so that it holds the services only while it works.
    std::function<std::shared_ptr<StatusEffectsService>(const std::string& tenantID)> statusEffects;

    static std::shared_ptr<Theme> defaultTheme();
};

// The one object through which every subsystem finds the application-wide services and the
// per-tenant managers. Each service is made on first use. The getters and the tenant table may
// be used from any thread; services are handed out as shared pointers, so one released by the
// logout stays alive for whoever still holds it.
class ServiceRegistry : public std::enable_shared_from_this<ServiceRegistry> {
public:
    explicit ServiceRegistry(ServiceFactories factories = {});
    ~ServiceRegistry();
    ServiceRegistry(const ServiceRegistry&) = delete;
    ServiceRegistry& operator=(const ServiceRegistry&) = delete;

    // The registry of the process: the application's, or a plain one made on first use.
    static ServiceRegistry& shared();
    static std::shared_ptr<ServiceRegistry> sharedPointer();
    static void setShared(std::shared_ptr<ServiceRegistry> registry);

    // Replaces factories before first use (the application plugs subsystems in at start).
    void setFactories(ServiceFactories factories);
    ServiceFactories factories() const;

    std::shared_ptr<Configuration> configuration();
    void setConfiguration(std::shared_ptr<Configuration> configuration);
    std::shared_ptr<Context> context();
    std::shared_ptr<Theme> theme();
    std::shared_ptr<QVUINotificationManager> uiNotificationManager();
    // The standard user defaults unless replaced.
    std::shared_ptr<UserDefaults> userDefaults();
    void setUserDefaults(std::shared_ptr<UserDefaults> defaults);
    NotificationCenter& notificationCenter();
    void setNotificationCenter(NotificationCenter* center);

    std::shared_ptr<VFSService> vfs();
    std::shared_ptr<FileTransferService> fileTransferManager();
    std::shared_ptr<UpdateManagerService> updateManager();
    std::shared_ptr<FinderService> finder();
    std::shared_ptr<PopoverService> popoverManager();
    std::shared_ptr<MountPathService> mountPathCollisionHandler();
    std::shared_ptr<UpdateStepRunnerService> appUpdater();
    std::shared_ptr<AuthService> authManager();
    // The general store's records are reached through `GeneralStore::daoOf` and
    // `GeneralStore::generalCDSOf`.
    std::shared_ptr<GeneralStoreService> generalStore();
    std::shared_ptr<WorkspaceService> workspace();
    std::shared_ptr<AlertPresenter> alertPresenter();
    // The keeper of unsent content, which its own layer makes with `make` on first use
    // (`ContentKeeper::of`).
    std::shared_ptr<ContentKeeper> contentKeeper(const std::function<std::shared_ptr<ContentKeeper>()>& make);
    // Where the bytes of every set-aside move, one batch after another, off the main thread: the
    // removals' carrier and the sign-outs hand their batches here. Ends with the registry, after
    // what was queued.
    SerialQueue& setAsideQueue();

    // The tenant table, built on first use from the valid tenants of the general store.
    std::map<std::string, std::shared_ptr<TenantManagerService>> tenants();
    std::shared_ptr<TenantManagerService> tenant(const std::string& tenantID);
    // Adds a manager for a tenant that has none (sign-in); returns the tenant's manager.
    std::shared_ptr<TenantManagerService> addTenant(const std::string& tenantID);
    void removeTenant(const std::string& tenantID);

    // The popover and the alerts are windows: they go while the toolkit that drew them still
    // exists, and none is made again after. At the end of the application's loop.
    void releaseWindows();

    bool isSyncInProgress();
    // The logout tear-down; the completion runs on the main queue two seconds later, after the
    // transfer manager, the general store and the tenant table were released.
    void destroyThen(std::function<void()> completion);
    void tearDownTenant(const std::string& tenantID);

    bool isUnitTesting() const { return unitTesting_; }
    void setUnitTesting(bool unitTesting) { unitTesting_ = unitTesting; }

private:
    template <typename T>
    std::shared_ptr<T> obtain(std::shared_ptr<T>& slot, const std::function<std::shared_ptr<T>()>& factory);

    mutable std::mutex mutex_;  // guards every member below
    ServiceFactories factories_;
    std::shared_ptr<Configuration> configuration_;
    std::shared_ptr<Context> context_;
    std::shared_ptr<Theme> theme_;
    std::shared_ptr<QVUINotificationManager> uiNotificationManager_;
    NotificationCenter* notificationCenter_ = nullptr;
    std::shared_ptr<UserDefaults> userDefaults_;
    std::shared_ptr<VFSService> vfs_;
    std::shared_ptr<FileTransferService> fileTransferManager_;
    std::shared_ptr<UpdateManagerService> updateManager_;
    std::shared_ptr<FinderService> finder_;
    std::shared_ptr<PopoverService> popoverManager_;
    std::shared_ptr<MountPathService> mountPathCollisionHandler_;
    std::shared_ptr<UpdateStepRunnerService> appUpdater_;
    std::shared_ptr<AuthService> authManager_;
    std::shared_ptr<GeneralStoreService> generalStore_;
    std::shared_ptr<WorkspaceService> workspace_;
    std::shared_ptr<AlertPresenter> alertPresenter_;
    std::shared_ptr<ContentKeeper> contentKeeper_;
    std::shared_ptr<SerialQueue> setAsideQueue_;
    std::optional<std::map<std::string, std::shared_ptr<TenantManagerService>>> tenants_;
    bool unitTesting_ = false;
};

}  // namespace quorvia
