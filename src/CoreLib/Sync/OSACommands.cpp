/*
 * Turns a command name into an object that changes what is kept offline or switches the drive's
 * cloud view. A caller picks the object with named(), sets a parameter where takesParameter() says
 * so, and runs performDefaultImplementation() on the main thread. Services are looked up at the
 * moment they are needed, and a missing one makes its step do nothing. The container and document
 * commands share splitParameter(); the container command may still be waiting for a fetch after it
 * has returned, so its outcome travels through a callback and not through the return value.
 */
#include "CoreLib/Sync/OSACommands.h"

#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Folder/DPIFolder.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/OfflineChoice.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

namespace {

void refreshTenantPath(const std::string& tenantID)
{
    if (auto workspace = ServiceRegistry::shared().workspace())
        workspace->refreshTenantPath(tenantID);
}

// Null when the tenant has no manager: the loops over tenants test for it, and the container and
// document commands pass the raw pointer on to OfflineChoice::keep.
std::shared_ptr<SyncManagerService> syncManagerOf(const std::string& tenantID)
{
    auto manager = TenantManager::forTenant(tenantID);
    return manager ? manager->sync() : nullptr;
}

// Tenants without a sync manager are passed over, and without a general store the action does not
// run at all.
template <class Action>
void forEveryValidTenant(Action action)
{
    auto general = GeneralStore::daoOf(ServiceRegistry::shared());
    if (!general)
        return;
    for (const auto& tenant : general->tenant().findValid())
        if (auto sync = syncManagerOf(tenant->entityID()))
            action(*sync);
}

void setCloudView(bool enabled)
{
    if (auto drive = ServiceRegistry::shared().vfs())
        drive->setCloudViewEnabled(enabled);
}

}  // namespace

// "T1.C7" gives {"T1", "C7"}, "T1" gives {"T1", "T1"}, and "T1.a.b" gives {"T1", "b"}: middle
// pieces are dropped, so an item id that itself contains a dot cannot be addressed.
std::pair<std::string, std::string> OSACommand::splitParameter(const std::string& parameter)
{
    const auto first = parameter.find('.');
    if (first == std::string::npos)
        return {parameter, parameter};
    return {parameter.substr(0, first), parameter.substr(parameter.rfind('.') + 1)};
}

std::unique_ptr<OSACommand> OSACommand::named(const std::string& name)
{
    if (name == "sync-all")
        return std::make_unique<OSASyncAll>();
    if (name == "unsync-all")
        return std::make_unique<OSAUnsyncAll>();
    if (name == "sync-container")
        return std::make_unique<OSASyncContainer>();
    if (name == "sync-document")
        return std::make_unique<OSASyncDocument>();
    if (name == "cloud-view-on")
        return std::make_unique<OSACloudViewEnable>();
    if (name == "cloud-view-off")
        return std::make_unique<OSACloudViewDisable>();
    return nullptr;
}

// Has to agree with the commands that read directParameter(): a new command with a parameter needs
// its name here as well as in named().
bool OSACommand::takesParameter(const std::string& name) { return name == "sync-container" || name == "sync-document"; }

int OSASyncAll::performDefaultImplementation()
{
    assertMain();
    QV_LOG_INFO(kLogContextCore, "OSA - Sync all");
    forEveryValidTenant([](SyncManagerService& sync) { sync.syncTenant(); });
    return 0;
}

int OSAUnsyncAll::performDefaultImplementation()
{
    assertMain();
    QV_LOG_INFO(kLogContextCore, "OSA - Unsync all");
    // Every tenant the client runs, held ones included: releasing is local.
    auto general = GeneralStore::daoOf(ServiceRegistry::shared());
    if (!general)
        return 0;
    // The true also releases what was chosen one by one, and makes each sync manager name the
    // files that stay because of unsent changes.
    for (const auto& tenant : general->tenant().findServed())
        if (auto sync = syncManagerOf(tenant->entityID()))
            sync->unsyncTenantIncludingExplicitlySyncedNodes(true);
    return 0;
}

int OSASyncContainer::performDefaultImplementation()
{
    assertMain();
    const auto [tenantID, itemID] = splitParameter(directParameter());
    QV_LOG_INFO(kLogContextCore, "OSA - Sync: {}", directParameter());
    auto manager = TenantManager::forTenant(tenantID);
    auto dao = manager ? manager->dao() : nullptr;
    if (!dao) {
        finish(false);
        return 0;
    }
    // A container the store already has is settled within this call, with no fetch.
    if (auto container = dao->iFolder().findByID(itemID)) {
        OfflineChoice::keep(container, syncManagerOf(tenantID).get());
        refreshTenantPath(tenantID);
        finish(true);
        return 0;
    }
    auto provider = DataProvider::forTenant(tenantID);
    auto fetch = std::dynamic_pointer_cast<DPIFolder>(provider ? provider->retrieveIFolder(itemID) : nullptr);
    if (!fetch) {
        finish(false);
        return 0;
    }
    // The two blocks copy the tenant id and the callback and do not capture this: the command may
    // be gone once this method returns, as in SyncInitial's loop, while the answer comes later.
    fetch->setIFolderCompletion([tenantID, finished = finished_](const std::shared_ptr<DBIFolder>& container) {
        if (container) {
            OfflineChoice::keep(container, syncManagerOf(tenantID).get());
            refreshTenantPath(tenantID);
        }
        if (finished)
            finished(container != nullptr);
    });
    fetch->setErrorCompletion([finished = finished_](const std::optional<Error>&) {
        if (finished)
            finished(false);
    });
    return 0;
}

void OSASyncContainer::finish(bool synced)
{
    if (finished_)
        finished_(synced);
}

int OSASyncDocument::performDefaultImplementation()
{
    assertMain();
    const auto [tenantID, itemID] = splitParameter(directParameter());
    QV_LOG_INFO(kLogContextCore, "OSA - Sync: {}", directParameter());
    auto manager = TenantManager::forTenant(tenantID);
    auto dao = manager ? manager->dao() : nullptr;
    auto document = dao ? dao->document().findByID(itemID) : nullptr;
    if (!document)
        return 0;
    auto files = document->files();
    if (files.empty())
        return 0;
    // One file is handed over to stand for the document; a document without files has returned
    // above.
    OfflineChoice::keep(files.front(), syncManagerOf(tenantID).get());
    refreshTenantPath(tenantID);
    return 0;
}

int OSACloudViewEnable::performDefaultImplementation()
{
    assertMain();
    QV_LOG_INFO(kLogContextCore, "OSA - Enable Cloud View");
    setCloudView(true);
    return 0;
}

int OSACloudViewDisable::performDefaultImplementation()
{
    assertMain();
    QV_LOG_INFO(kLogContextCore, "OSA - Disable Cloud View");
    setCloudView(false);
    return 0;
}

}  // namespace quorvia
