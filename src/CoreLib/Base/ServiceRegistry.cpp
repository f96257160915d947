#include "CoreLib/Base/ServiceRegistry.h"

#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ThemeDefault.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SerialQueue.h"
#include "Platform/UserDefaults.h"

#include <utility>
#include <vector>

namespace quorvia {

namespace {

// Never destroyed: detached workers of the global queue may still reach the shared registry
// while the process exits. The application releases its registry itself before it returns.
struct SharedSlot {
    std::mutex mutex;
    std::shared_ptr<ServiceRegistry> registry;  // guarded by mutex
};

SharedSlot& sharedSlot()
{
    static SharedSlot* slot = new SharedSlot;
    return *slot;
}

}  // namespace

std::shared_ptr<Theme> ServiceFactories::defaultTheme()
{
    return std::make_shared<ThemeDefault>(
        [] { return UserDefaults::standard()->stringForKey(kSettingsAppleInterfaceStyle).value_or(""); });
}

// The registry's lock is never held while a service is made, called or released: services reach
// the registry again from their constructors and destructors (the transfer parts leave the
// notification centre, which is handed out under the lock). A replaced or released service is
// swapped out under the lock and ends after it.

ServiceRegistry::ServiceRegistry(ServiceFactories factories) : factories_(std::move(factories)) {}

ServiceRegistry::~ServiceRegistry()
{
    // The services end while the registry is still whole and unlocked: their destructors reach
    // it again (the notification centre, the user notifications). Those made meanwhile end with
    // the members.
    std::optional<std::map<std::string, std::shared_ptr<TenantManagerService>>> table;
    std::vector<std::shared_ptr<void>> services;
    {
        std::lock_guard lock(mutex_);
        table.swap(tenants_);
        // The order in which the members would end.
        services = {std::exchange(alertPresenter_, nullptr), std::exchange(workspace_, nullptr),
                    std::exchange(generalStore_, nullptr),   std::exchange(authManager_, nullptr),
                    std::exchange(appUpdater_, nullptr),     std::exchange(mountPathCollisionHandler_, nullptr),
                    std::exchange(popoverManager_, nullptr), std::exchange(finder_, nullptr),
                    std::exchange(updateManager_, nullptr),  std::exchange(fileTransferManager_, nullptr),
                    std::exchange(vfs_, nullptr)};
    }
    table.reset();
    for (auto& service : services)
        service.reset();
}

ServiceRegistry& ServiceRegistry::shared()
{
    return *sharedPointer();
}

std::shared_ptr<ServiceRegistry> ServiceRegistry::sharedPointer()
{
    SharedSlot& slot = sharedSlot();
    std::lock_guard lock(slot.mutex);
    if (!slot.registry)
        slot.registry = std::make_shared<ServiceRegistry>();
    return slot.registry;
}

void ServiceRegistry::setShared(std::shared_ptr<ServiceRegistry> registry)
{
    SharedSlot& slot = sharedSlot();
    // The one replaced ends after the lock: its services may ask for the shared registry as they end.
    std::shared_ptr<ServiceRegistry> previous;
    {
        std::lock_guard lock(slot.mutex);
        previous = std::exchange(slot.registry, std::move(registry));
    }
}

void ServiceRegistry::setFactories(ServiceFactories factories)
{
    std::lock_guard lock(mutex_);
    factories_ = std::move(factories);
}

ServiceFactories ServiceRegistry::factories() const
{
    std::lock_guard lock(mutex_);
    return factories_;
}

template <typename T>
std::shared_ptr<T> ServiceRegistry::obtain(std::shared_ptr<T>& slot,
                                           const std::function<std::shared_ptr<T>()>& factory)
{
    std::function<std::shared_ptr<T>()> make;
    {
        std::lock_guard lock(mutex_);
        if (slot)
            return slot;
        make = factory;
    }
    // Made outside the lock: a service may reach the registry while it is made.
    std::shared_ptr<T> made = make ? make() : nullptr;
    std::lock_guard lock(mutex_);
    if (!slot)
        slot = std::move(made);
    return slot;
}

std::shared_ptr<ContentKeeper> ServiceRegistry::contentKeeper(const std::function<std::shared_ptr<ContentKeeper>()>& make)
{
    return obtain<ContentKeeper>(contentKeeper_, make);
}

SerialQueue& ServiceRegistry::setAsideQueue()
{
    return *obtain<SerialQueue>(setAsideQueue_, [] { return std::make_shared<SerialQueue>("SetAside"); });
}

std::shared_ptr<Configuration> ServiceRegistry::configuration()
{
    return obtain<Configuration>(configuration_, [] { return std::make_shared<Configuration>(); });
}

void ServiceRegistry::setConfiguration(std::shared_ptr<Configuration> configuration)
{
    std::lock_guard lock(mutex_);
    configuration_.swap(configuration);
}

std::shared_ptr<Context> ServiceRegistry::context()
{
    return obtain<Context>(context_, [this] { return std::make_shared<Context>(*this); });
}

std::shared_ptr<Theme> ServiceRegistry::theme()
{
    return obtain<Theme>(theme_, factories().theme);
}

std::shared_ptr<QVUINotificationManager> ServiceRegistry::uiNotificationManager()
{
    return obtain<QVUINotificationManager>(uiNotificationManager_,
                                           [] { return std::make_shared<QVUINotificationManager>(); });
}

std::shared_ptr<UserDefaults> ServiceRegistry::userDefaults()
{
    {
        std::lock_guard lock(mutex_);
        if (userDefaults_)
            return userDefaults_;
    }
    return UserDefaults::standard();
}

void ServiceRegistry::setUserDefaults(std::shared_ptr<UserDefaults> defaults)
{
    std::lock_guard lock(mutex_);
    userDefaults_.swap(defaults);
}

NotificationCenter& ServiceRegistry::notificationCenter()
{
    std::lock_guard lock(mutex_);
    return notificationCenter_ ? *notificationCenter_ : NotificationCenter::defaultCenter();
}

void ServiceRegistry::setNotificationCenter(NotificationCenter* center)
{
    std::lock_guard lock(mutex_);
    notificationCenter_ = center;
}

std::shared_ptr<VFSService> ServiceRegistry::vfs() { return obtain(vfs_, factories().vfs); }
std::shared_ptr<FileTransferService> ServiceRegistry::fileTransferManager()
{
    return obtain(fileTransferManager_, factories().fileTransferManager);
}
std::shared_ptr<UpdateManagerService> ServiceRegistry::updateManager()
{
    return obtain(updateManager_, factories().updateManager);
}
std::shared_ptr<FinderService> ServiceRegistry::finder() { return obtain(finder_, factories().finder); }
void ServiceRegistry::releaseWindows()
{
    std::shared_ptr<PopoverService> popover;
    std::shared_ptr<AlertPresenter> alerts;
    {
        std::lock_guard lock(mutex_);
        factories_.popoverManager = nullptr;
        factories_.alertPresenter = nullptr;
        popover = std::move(popoverManager_);
        alerts = std::move(alertPresenter_);
    }
    // Destroyed outside the lock: a window's end may reach the registry.
}

std::shared_ptr<PopoverService> ServiceRegistry::popoverManager()
{
    return obtain(popoverManager_, factories().popoverManager);
}
std::shared_ptr<MountPathService> ServiceRegistry::mountPathCollisionHandler()
{
    return obtain(mountPathCollisionHandler_, factories().mountPathCollisionHandler);
}
std::shared_ptr<UpdateStepRunnerService> ServiceRegistry::appUpdater()
{
    return obtain(appUpdater_, factories().appUpdater);
}
std::shared_ptr<AuthService> ServiceRegistry::authManager() { return obtain(authManager_, factories().authManager); }
std::shared_ptr<GeneralStoreService> ServiceRegistry::generalStore()
{
    return obtain(generalStore_, factories().generalStore);
}
std::shared_ptr<WorkspaceService> ServiceRegistry::workspace() { return obtain(workspace_, factories().workspace); }
std::shared_ptr<AlertPresenter> ServiceRegistry::alertPresenter()
{
    return obtain(alertPresenter_, factories().alertPresenter);
}

std::map<std::string, std::shared_ptr<TenantManagerService>> ServiceRegistry::tenants()
{
    {
        std::lock_guard lock(mutex_);
        if (tenants_)
            return *tenants_;
    }
    std::map<std::string, std::shared_ptr<TenantManagerService>> built;
    auto store = generalStore();
    auto make = factories().tenantManager;
    if (store && make) {
        for (const auto& tenantID : store->servedTenantIDs())
            built.emplace(tenantID, make(tenantID));
    }
    std::lock_guard lock(mutex_);
    if (!tenants_)
        tenants_ = std::move(built);
    return *tenants_;
}

std::shared_ptr<TenantManagerService> ServiceRegistry::tenant(const std::string& tenantID)
{
    auto table = tenants();
    auto found = table.find(tenantID);
    return found == table.end() ? nullptr : found->second;
}

std::shared_ptr<TenantManagerService> ServiceRegistry::addTenant(const std::string& tenantID)
{
    if (auto existing = tenant(tenantID))
        return existing;
    auto make = factories().tenantManager;
    std::shared_ptr<TenantManagerService> manager = make ? make(tenantID) : nullptr;
    std::lock_guard lock(mutex_);
    if (!tenants_)
        tenants_.emplace();
    // try_emplace leaves `manager` alone when another thread added the tenant meanwhile: it then
    // ends after the lock is released, not inside the table under it.
    return tenants_->try_emplace(tenantID, std::move(manager)).first->second;
}

void ServiceRegistry::removeTenant(const std::string& tenantID)
{
    std::map<std::string, std::shared_ptr<TenantManagerService>>::node_type removed;
    std::lock_guard lock(mutex_);
    if (tenants_)
        removed = tenants_->extract(tenantID);
}

bool ServiceRegistry::isSyncInProgress()
{
    for (const auto& [tenantID, manager] : tenants()) {
        if (manager && manager->isSyncInProgress())
            return true;
    }
    return false;
}

void ServiceRegistry::destroyThen(std::function<void()> completion)
{
    QV_LOG_INFO(kLogContextCore, "SREG destroy block invoked.");
    if (auto transfers = fileTransferManager())
        transfers->tearDown();
    for (const auto& [tenantID, manager] : tenants()) {
        if (manager)
            manager->tearDown();
    }
    if (auto auth = authManager())
        auth->tearDown();
    mainQueue().after(2.0, [this, completion = std::move(completion)] {
        std::shared_ptr<FileTransferService> transfers;
        std::shared_ptr<GeneralStoreService> store;
        std::optional<std::map<std::string, std::shared_ptr<TenantManagerService>>> table;
        {
            std::lock_guard lock(mutex_);
            transfers.swap(fileTransferManager_);
            store.swap(generalStore_);
            table.swap(tenants_);
        }
        // Released outside the lock: their destructors reach the registry again (the transfer
        // parts leave the notification centre, which the registry hands out under its lock).
        transfers.reset();
        store.reset();
        table.reset();
        if (completion)
            completion();
    });
}

void ServiceRegistry::tearDownTenant(const std::string& tenantID)
{
    if (auto manager = tenant(tenantID)) {
        manager->tearDown();
        manager->unsyncTenantIncludingExplicitlySyncedNodes();
    }
    removeTenant(tenantID);
    if (auto drive = vfs())
        drive->resetPathIndex();
    if (auto desktop = workspace())
        desktop->refreshRootPath();
}

}  // namespace quorvia
