/*
 * Builds the drive's default environment out of functions that ask the service registry or tenant
 * manager each time they are called. No service is held between calls, so one that is replaced
 * after mounting is picked up at the next use. It also holds the rule for when a node record may
 * no longer be handed out.
 */
#include "CoreLib/VFS/DriveEnvironment.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"


namespace quorvia {

DriveEnvironment DriveEnvironment::fromRegistry()
{
    DriveEnvironment environment;
    environment.generalDao = [] { return GeneralStore::daoOf(ServiceRegistry::shared()); };
    // The tenant manager's bundle, never one kept here: a kept bundle holds the contexts of the
    // store it first saw, so after a repair's swap the drive would go on serving the old store.
    environment.tenantDao = [](const std::string& tenantID) -> std::shared_ptr<DAOTenant> {
        // An empty identifier and a tenant without a manager both give null, so callers need only
        // one test.
        if (tenantID.empty())
            return nullptr;
        auto manager = TenantManager::forTenant(tenantID);
        return manager ? manager->dao() : nullptr;
    };
    environment.retrieveTenants = [] {
        if (auto auth = ServiceRegistry::shared().authManager())
            auth->retrieveTenants();
    };
    environment.isLogoutInProcess = [] {
        auto auth = ServiceRegistry::shared().authManager();
        // Without an auth manager the answer is false: no logout is running.
        return auth && auth->isLogoutInProcess();
    };
    environment.reindexInProgress = [] { return ServiceRegistry::shared().context()->reindexInProgress(); };
    // Does nothing unless replaced, but is set, so it can be called without a test.
    environment.terminate = [] {};
    environment.afterMount = [] {
        auto& registry = ServiceRegistry::shared();
        if (auto updater = registry.appUpdater())
            updater->performUpdateStepsAfterMount();
        // What the start-up steps set aside is told now that it can be shown.
        if (auto notices = registry.uiNotificationManager())
            notices->showHeld();
        ServiceRemoval::tellPendingNotices(registry);
        // The returned manager is not used; only the asking matters here.
        registry.authManager();
    };
    environment.notifyUser = [](const std::string& text) {
        if (auto notices = ServiceRegistry::shared().uiNotificationManager())
            notices->show(text);
    };
    environment.startTimelines = [](bool cloudView) {
        auto& registry = ServiceRegistry::shared();
        auto general = GeneralStore::daoOf(registry);
        for (const auto& [tenantID, service] : registry.tenants()) {
            auto record = general ? general->tenant().findByID(tenantID) : nullptr;
            auto manager = TenantManager::forTenant(tenantID);
            // The cloud view replaces only the test for something synced. With it off, a tenant
            // with nothing synced is skipped; with it on, that tenant starts too, but one without
            // a record or manager is still passed over.
            if (!record || !manager || !(cloudView || record->syncedOrMixed()))
                continue;
            QV_LOG_INFO(kLogContextVFS, "Starting timeline for {}", X(record->name()));
            if (auto timeline = manager->timeline())
                timeline->startObserving();
        }
    };
    // `cloudViewEnabled` and `initialSync` are still empty at this point. Calling an empty
    // `std::function` throws `std::bad_function_call`, so they must be set or tested first.
    return environment;
}

namespace DriveRules {

// Null counts as gone, so the result of a failed lookup can be passed straight in. That test must
// stay first, since the others dereference the node.
bool isGone(const DBNode* node)
{
    return !node || node->isDeleted() || node->isInvalidated() || !node->managedObjectContext();
}

}  // namespace DriveRules
}  // namespace quorvia
