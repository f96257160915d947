/*
 * Carries out the update steps other than the resync. The launch blocks work on preferences, files
 * and a privately opened general store, while the after-mount blocks go through the tenant
 * managers in the registry. A block that would replace or clear the data directory first asks
 * whether it holds unsent work and leaves it in place if so. Blocks report trouble in a log and
 * return, and the updater records them as run either way, so an early return is final for that
 * installation.
 */
#include "CoreLib/Update/AppUpdate/QVAppUpdateSteps.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/DeleteUtil.h"
#include "CoreLib/Base/LoginItems.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/SystemLog.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/AccountDao.h"
#include "CoreLib/Persistence/CollectionDao.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/IFolderDao.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "CoreLib/Persistence/TenantDao.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Update/AppUpdate/LocalDataKeeper.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"

#include <fmt/format.h>

#include <map>
#include <set>

namespace quorvia {

namespace {

constexpr const char* kTweaksConfigFilename = "tweaks.config";

}  // namespace

// The data directory is set aside rather than deleted. Launching at login is switched on whatever
// became of the directory, even when there is none.
void QVAppUpdate_000_000_000::updateBlock()
{
    auto context = registry().context();
    if (auto data = context->dataDirectoryURL()) {
        // Lost preferences make any launch look like the first: a data directory with work the
        // service never received is that user's, and is used as it is.
        std::error_code error;
        // An empty one (made by asking for its path) holds nothing to keep.
        if (std::filesystem::symlink_status(*data, error).type() != std::filesystem::file_type::not_found &&
            !std::filesystem::is_empty(*data, error)) {
            if (LocalDataKeeper::holdsUnsentWork(*data))
                SystemLog::write("Keeping the data directory: it holds changes the service has not received.");
            else
                LocalDataKeeper::setAside(*data, "a new installation starts with a fresh data directory");
        }
        // The directory may just have been moved away, so paths remembered from before must not be
        // used by the steps that follow.
        context->clearPathsCache();
    }
    LoginItems::userLoginItems().setCurrentAppLaunchesAtStartup(true);
}

void QVAppUpdate_000_020_000::updateBlock()
{
    // AppUpdateManager reads this key before it schedules the next check. A value set earlier is
    // overwritten.
    registry().userDefaults()->setBool(kSettingsEnableAutoUpdates, true);
}

// Moves the legacy folder as a whole with one rename, so its content is either all at the target
// or all still in the old place.
void QVAppUpdate_000_027_000::updateBlock()
{
    auto context = registry().context();
    const auto legacy = context->homeDirectory() / kDataDirectory;
    std::error_code error;
    // Only a real folder moves: a link there is left alone.
    if (std::filesystem::symlink_status(legacy, error).type() != std::filesystem::file_type::directory)
        return;
    auto target = context->dataDirectoryURL();
    if (!target)
        return;
    // symlink_status does not follow links, so a link at the target counts as existing even when
    // it points nowhere. The target has to be cleared, because a rename onto a directory with
    // content fails.
    if (std::filesystem::exists(std::filesystem::symlink_status(*target, error))) {
        if (LocalDataKeeper::holdsUnsentWork(*target)) {
            SystemLog::write(fmt::format("Update {}: keeping {} where it is: the data directory holds changes the "
                                         "service has not received.",
                                         version(), X(legacy.string())));
            return;
        }
        LocalDataKeeper::setAside(*target, "the legacy data folder takes its place");  // a failure shows in the move
    }
    // A rename cannot cross file systems. That failure, like any other, is logged and leaves the
    // legacy folder where it was.
    std::filesystem::rename(legacy, *target, error);
    if (error) {
        QV_LOG_ERROR(kLogContextCore, "Update {}: Error moving {} to {}: {}", version(), X(legacy.string()),
                     X(target->string()), error.message());
    }
    context->clearPathsCache();
}

// Builds the account from one tenant: its user email becomes the account's identifier. The default
// tenant comes from the preferences, or is that same tenant when no identifier is stored there.
void QVAppUpdate_000_032_000::updateBlock()
{
    const std::string name = "QVAppUpdate_000_032_000";
    auto data = registry().context()->dataDirectoryURL();
    if (!data) {
        SystemLog::write(fmt::format("{}: error adding persistent store: {}", name, "no data directory"));
        return;
    }
    // The store stack is not running yet: a stack of its own on the general store.
    std::shared_ptr<ManagedObjectStore> store;
    // Opening and creating the contexts can both throw. The contexts must exist before the main
    // queue context is fetched for the two DAOs.
    try {
        store = ManagedObjectStore::openGeneral(data->string(), false);
        store->createManagedObjectContexts();
    } catch (const std::exception& exception) {
        SystemLog::write(fmt::format("{}: error adding persistent store: {}", name, exception.what()));
        return;
    }
    auto moc = store->mainQueueManagedObjectContext();
    AccountDao accounts(moc);
    TenantDao tenants(moc);
    // An existing account is left as it is, so the step cannot add a second one.
    if (!accounts.findAllObjects().empty()) {
        SystemLog::write("Unexpected: accounts already initialized.");
        return;
    }
    auto all = TenantDao::cast(tenants.findAllObjects());
    if (all.empty()) {
        SystemLog::write("No tenants, therefore skipping accounts initialization.");
        return;
    }
    const auto& tenant = all.front();
    // The DAO returns a general object type; a failed cast gives null and ends the step before
    // anything is saved.
    auto account = std::dynamic_pointer_cast<DBAccount>(accounts.insertNewObject());
    if (!account) {
        SystemLog::write(fmt::format("{}: error saving moc", name));
        return;
    }
    account->setEntityID(tenant->userEmail());
    auto defaultTenant = registry().userDefaults()->stringForKey(kSettingsDefaultTenantID);
    if (defaultTenant && !defaultTenant->empty()) {
        account->setDefaultTenantID(*defaultTenant);
    } else {
        SystemLog::write("Unexpected: defaultTenantID not found; using first tenant's ID");
        account->setDefaultTenantID(tenant->entityID());
    }
    // Saving can fail by returning false or by throwing, and both end in the same log line.
    try {
        if (!accounts.saveToPersistentStore())
            SystemLog::write(fmt::format("{}: error saving moc", name));
    } catch (const std::exception&) {
        SystemLog::write(fmt::format("{}: error saving moc", name));
    }
}

// Registry entries that are no TenantManager, or whose provider is no DataProvider, are passed
// over, and the remaining tenants are still asked.
void QVAppUpdate_000_036_000::afterMountUpdateBlock()
{
    for (const auto& [tenantID, service] : registry().tenants()) {
        auto manager = std::dynamic_pointer_cast<TenantManager>(service);
        if (!manager)
            continue;
        if (auto provider = std::dynamic_pointer_cast<DataProvider>(manager->dataProvider()))
            provider->retrieveCollections();
    }
}

// Unsent work stops the sign-out for good, since the step is recorded all the same. With no data
// directory there is nothing to check and the deletion goes ahead.
void QVAppUpdate_000_037_000::updateBlock()
{
    auto data = registry().context()->dataDirectoryURL();
    if (data && LocalDataKeeper::holdsUnsentWork(*data)) {
        SystemLog::write("Not signing out: the data directory holds changes the service has not received.");
        return;
    }
    DeleteUtil::deleteAll();
}

void QVAppUpdate_000_038_000::updateBlock()
{
    auto data = registry().context()->dataDirectoryURL();
    if (!data)
        return;
    const auto tweaks = *data / kTweaksConfigFilename;
    std::error_code error;
    // A link with this name counts as present, and remove then deletes the link, not the file it
    // points to.
    if (std::filesystem::symlink_status(tweaks, error).type() == std::filesystem::file_type::not_found)
        return;
    if (!std::filesystem::remove(tweaks, error) || error)
        QV_LOG_ERROR(kLogContextCore, "Error deleting tweaks.config file: {}", error.message());
}

// For each tenant, marks the roots, sets their sync status, saves, and only then asks for the root
// folders, so the request follows the local change.
void QVAppUpdate_000_038_000::afterMountUpdateBlock()
{
    for (const auto& [tenantID, service] : registry().tenants()) {
        auto manager = std::dynamic_pointer_cast<TenantManager>(service);
        if (!manager)
            continue;
        auto dao = manager->dao();
        if (!dao)
            continue;
        // Keyed by node address, so a node found both as a collection and as a shared top-level
        // folder has its status set once. The shared pointers keep the nodes alive and the keys
        // valid.
        std::map<const DBNode*, std::shared_ptr<DBIFolder>> roots;
        for (const auto& collection : dao->collection().findAll()) {
            collection->setRoot(true);
            roots.emplace(collection.get(), collection);
        }
        // A failed fetch counts as an empty list, and the collections are still processed.
        auto sharedTopLevel = dao->iFolder()
                                  .fetchWithPredicate(Predicate::equal("shared", V(true)) && Predicate::isNil("parent"))
                                  .value_or(IFolderDao::List{});
        for (const auto& container : sharedTopLevel) {
            container->setRoot(true);
            roots.emplace(container.get(), container);
        }
        // Runs after both loops, so every node already carries its root mark when its status is
        // set: 1 for a synced node, 0 otherwise.
        auto effects = SyncStatusEffects::forTenant(tenantID, registry());
        for (const auto& [key, node] : roots)
            effects.setCurrentSyncStatus(node, node->synced() ? 1 : 0);
        // Caught inside the loop, so one tenant's failed save neither stops the other tenants nor
        // its own request below.
        try {
            dao->save();
        } catch (const std::exception& exception) {
            QV_LOG_ERROR(kLogContextCore, "Update {}: error saving tenant {}: {}", version(), X(tenantID),
                         exception.what());
        }
        if (auto provider = std::dynamic_pointer_cast<DataProvider>(manager->dataProvider()))
            provider->retrieveRootIFolders();
    }
}

}  // namespace quorvia
