/*
 * Holds the longer bodies of the scripted services and the function that wires them into a set of
 * factories. A request for work becomes one line of text for the recorder, while a query answers
 * from sets and maps that setters filled beforehand. Containers that have a mutex are read under
 * it, and callers' handlers run with no lock held. Status bookkeeping differs: ScriptedSyncManager
 * passes it to a SyncStatusManager that it creates on demand.
 */
#include "CoreLib/App/ScriptedServices.h"

#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "Platform/SerialQueue.h"

namespace quorvia {

// The queue is made on the first call and shared by later ones; the lock keeps two first callers
// from making two queues, which would break the serial order.
std::shared_ptr<SerialQueue> ScriptedVFS::queue()
{
    std::lock_guard lock(queueMutex_);
    if (!queue_)
        queue_ = std::make_shared<SerialQueue>("VFS-Queue");
    return queue_;
}

// Takes no lock, so it belongs on the main thread together with setPendingChanges.
bool ScriptedVFS::hasPendingChangesForFile(const DBFile& file)
{
    return pendingFiles_.contains(file.entityID());
}

// Gives the first file, in the document's own order, whose entity identifier is in the set, or
// null when none is. Null entries in the file list are skipped, and the lock is held for the whole
// walk so that one state of the set answers for all the files.
std::shared_ptr<DBFile> ScriptedVFS::fileOfUploadInExecution(const DBDocument& document)
{
    std::lock_guard lock(waitingMutex_);
    for (const auto& file : document.files())
        if (file && uploadsInExecution_.contains(file->entityID()))
            return file;
    return nullptr;
}

bool ScriptedVFS::hasUnanalysedChangeOfFile(const DBFile& file)
{
    std::lock_guard lock(waitingMutex_);
    return unanalysed_.contains(file.entityID());
}

// True for a file in either set. Both sets share one mutex, so neither can be replaced between the
// two lookups.
bool ScriptedVFS::contentChangeWaits(const DBFile& file)
{
    std::lock_guard lock(waitingMutex_);
    return unanalysed_.contains(file.entityID()) || uploadsInExecution_.contains(file.entityID());
}

// Finding the record is not enough, because a move is stored with the value false. For an entry
// {t1, a} set to false, hasNameOrPlaceChangeWaiting answers true and this method answers false.
bool ScriptedVFS::hasRenameWaitingOfFile(const DBFile& file)
{
    std::lock_guard lock(nameChangesMutex_);
    auto change = nameChanges_.find({file.tenantID(), file.objectID()});
    return change != nameChanges_.end() && change->second;
}

// A null file is recorded as (none), so the call still appears in the recording.
void ScriptedFileTransfer::upload(const std::shared_ptr<DBFile>& file)
{
    record("fileTransfer.upload " + (file ? file->filename() : std::string("(none)")));
}

void ScriptedFileTransfer::cancelTransfersFor(const std::shared_ptr<DBFile>& file)
{
    record("fileTransfer.cancelTransfersFor " + (file ? file->filename() : std::string("(none)")));
}

// The line names the document by entity identifier, and a null document leaves nothing after the
// space. The flag is not recorded.
void ScriptedFileTransfer::download(const std::shared_ptr<DBDocument>& document, bool)
{
    record("fileTransfer.download " + (document ? document->entityID() : std::string()));
}

void ScriptedFileTransfer::downloadPreviewFor(const std::shared_ptr<DBDocument>& document)
{
    record("fileTransfer.downloadPreviewFor " + (document ? document->entityID() : std::string()));
}

// The tenant comes last: container c1 of tenant t1 is recorded as "sync.fetchDataForIFolder c1
// t1".
void ScriptedSyncManager::fetchDataForIFolder(const std::shared_ptr<DBIFolder>& container)
{
    recordForTenant("sync.fetchDataForIFolder " + (container ? container->entityID() : std::string()));
}

void ScriptedWorkspace::refreshPaths(const std::vector<std::string>& paths, std::function<void()> then)
{
    // The paths share one line, joined by commas: /a and /b give "workspace.refreshPaths /a,/b".
    std::string joined;
    for (const auto& path : paths)
        joined += (joined.empty() ? "" : ",") + path;
    record("workspace.refreshPaths " + joined);
    // The continuation runs at once on the caller's thread, before this method returns and after
    // the line is recorded. An empty function is skipped, since calling it would throw.
    if (then)
        then();
}

void ScriptedWorkspace::refreshTenantPath(const std::string& tenantID, std::function<void()> then)
{
    record("workspace.refreshTenantPath " + tenantID);
    if (then)
        then();
}

// Created on first use and kept, so status set through one call is seen by the next. Its effects
// go through the shared registry.
std::shared_ptr<SyncStatusManager> ScriptedSyncManager::statusManager()
{
    std::lock_guard lock(mutex_);
    if (!statusManager_)
        statusManager_ =
            std::make_shared<SyncStatusManager>(tenantIDOfService(), SyncStatusEffects::ofTenants(ServiceRegistry::shared()));
    return statusManager_;
}

// The lock taken in statusManager is released before the manager is asked, so nothing the manager
// does runs under mutex_.
bool ScriptedSyncManager::isSyncInProgress() { return statusManager()->isSyncInProgress(); }

void ScriptedSyncManager::nodeDeleted(const ObjectID& objectID) { statusManager()->deleteObject(objectID); }

void ScriptedGeneralStore::setTenants(std::map<std::string, std::string> tenants)
{
    std::lock_guard lock(mutex_);
    tenants_ = std::move(tenants);
}

bool ScriptedGeneralStore::hasTenants()
{
    std::lock_guard lock(mutex_);
    return !tenants_.empty();
}

// The identifiers come in ascending order, as the map keeps them, whatever order the test listed
// them in.
std::vector<std::string> ScriptedGeneralStore::servedTenantIDs()
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> identifiers;
    for (const auto& [identifier, filename] : tenants_)
        identifiers.push_back(identifier);
    return identifiers;
}

// An unknown tenant gives no value, which differs from a known tenant with an empty name.
std::optional<std::string> ScriptedGeneralStore::tenantFilename(const std::string& tenantID)
{
    std::lock_guard lock(mutex_);
    auto found = tenants_.find(tenantID);
    if (found == tenants_.end())
        return std::nullopt;
    return found->second;
}

void ScriptedAlertPresenter::present(const AlertRequest& request, Handler handler)
{
    record("alert " + (request.identifier.empty() ? request.title : request.identifier));
    // The answer when nothing is queued. With one queued response, the first alert gets that
    // response and the second gets FirstButton with empty text.
    std::pair<AlertResponse, std::string> answer{AlertResponse::FirstButton, {}};
    {
        std::lock_guard lock(mutex_);
        presented_.push_back(request);
        if (!responses_.empty()) {
            answer = responses_.front();
            responses_.pop_front();
        }
    }
    // Called after the lock is released, so a handler may itself present another alert or queue a
    // response without deadlocking on mutex_.
    if (handler)
        handler(answer.first, answer.second);
}

void ScriptedAlertPresenter::queueResponse(AlertResponse response, std::string text)
{
    std::lock_guard lock(mutex_);
    responses_.emplace_back(response, std::move(text));
}

std::vector<AlertRequest> ScriptedAlertPresenter::presented() const
{
    std::lock_guard lock(mutex_);
    return presented_;
}

// Each lambda that takes the recorder holds its own shared pointer, so the recorder lives as long
// as a factory or a service made by one. Each call of a factory makes a new service.
ServiceFactories scriptedServiceFactories(std::shared_ptr<SessionRecorder> recorder)
{
    ServiceFactories factories;
    factories.vfs = [recorder] { return std::make_shared<ScriptedVFS>(recorder); };
    factories.fileTransferManager = [recorder] { return std::make_shared<ScriptedFileTransfer>(recorder); };
    factories.updateManager = [recorder] { return std::make_shared<ScriptedUpdateManager>(recorder); };
    factories.finder = [recorder] { return std::make_shared<ScriptedFinder>(recorder); };
    factories.popoverManager = [recorder] { return std::make_shared<ScriptedPopover>(recorder); };
    factories.mountPathCollisionHandler = [recorder] { return std::make_shared<ScriptedMountPath>(recorder); };
    factories.appUpdater = [recorder] { return std::make_shared<ScriptedUpdateStepRunner>(recorder); };
    factories.authManager = [recorder] { return std::make_shared<ScriptedAuth>(recorder); };
    factories.generalStore = [recorder] { return std::make_shared<ScriptedGeneralStore>(recorder); };
    factories.tenantManager = [recorder](const std::string& tenantID) {
        return std::make_shared<ScriptedTenantManager>(tenantID, recorder);
    };
    factories.workspace = [recorder] { return std::make_shared<ScriptedWorkspace>(recorder); };
    factories.alertPresenter = [recorder] { return std::make_shared<ScriptedAlertPresenter>(recorder); };
    factories.dataProvider = [recorder](const std::string& tenantID) {
        return std::make_shared<ScriptedDataProvider>(tenantID, recorder);
    };
    factories.timeline = [recorder](const std::string& tenantID) {
        return std::make_shared<ScriptedTimeline>(tenantID, recorder);
    };
    factories.syncManager = [recorder](const std::string& tenantID) {
        return std::make_shared<ScriptedSyncManager>(tenantID, recorder);
    };
    factories.conflictManager = [recorder](const std::string& tenantID) {
        return std::make_shared<ScriptedConflictManager>(tenantID, recorder);
    };
    factories.tenantSettings = [recorder](const std::string& tenantID) {
        return std::make_shared<ScriptedTenantSettings>(tenantID, recorder);
    };
    factories.reindexContext = [](const std::string&) { return std::make_shared<ScriptedReindexContext>(); };
    // The real one: it only hands the records' status changes on to the services above.
    factories.statusEffects = [](const std::string& tenantID) {
        // The shared registry is looked up when the factory is called, not while the set of
        // factories is being built.
        return std::make_shared<SyncStatusEffects>(SyncStatusEffects::forTenant(tenantID, ServiceRegistry::shared()));
    };
    return factories;
}

}  // namespace quorvia

namespace quorvia {

// Only identifiers given to setConflictBelow match. Containers further up are not worked out from
// them, so a test names each one that should answer true.
bool ScriptedConflictManager::hasConflictsForAncestor(const DBIFolder& container)
{
    return conflictedContainers_.count(container.entityID()) > 0;
}

// A null file gives an empty path and records nothing.
std::string ScriptedConflictManager::registerConflict(const std::shared_ptr<DBFile>& file)
{
    if (!file)
        return {};
    recordForTenant("conflicts.register " + file->entityID());
    // The stand-in makes no copy; the file's own path is where the drive would show it.
    return file->fullPath();
}

}  // namespace quorvia
