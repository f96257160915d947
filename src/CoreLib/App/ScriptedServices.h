/*
 * Implements the service interfaces in memory: requests are written as text lines to a recorder,
 * and queries answer from state that setters put in beforehand. ScriptedService carries the
 * recorder, and ScriptedTenantService adds a tenant identifier for services that exist once per
 * tenant. When the services share one recorder, the order of its lines shows the order of calls
 * across them. State that changes is atomic, guarded by a mutex or kept to the main thread. A
 * setter has to run before the code that asks, since a query sees only the state of that moment.
 */
#pragma once

#include "CoreLib/App/SessionRecorder.h"
#include "CoreLib/Base/ServiceRegistry.h"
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
#include "CoreLib/Base/Services/SyncManagerService.h"
#include "CoreLib/Base/Services/TenantManagerService.h"
#include "CoreLib/Base/Services/TenantSettingsService.h"
#include "CoreLib/Base/Services/TimelineService.h"
#include "CoreLib/Base/Services/UpdateManagerService.h"
#include "CoreLib/Base/Services/UpdateStepRunnerService.h"
#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/Base/Services/WorkspaceService.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace quorvia {

// Stand-ins for the services of other subsystems: they do nothing but record what they were
// asked (when given a recorder). The registry uses them until the real service is plugged in;
// tests and scripted runs use them to see the order of the launch.
class ScriptedService {
public:
    // A null recorder is allowed and makes the service silent. Many subclasses inherit this
    // constructor, so they too are built from the recorder alone.
    explicit ScriptedService(std::shared_ptr<SessionRecorder> recorder) : recorder_(std::move(recorder)) {}

protected:
    // Const so that recordForTenant, itself const, can call it. The constness covers the pointer
    // and not the recorder behind it, which is why recording still compiles.
    void record(const std::string& event) const
    {
        if (recorder_)
            recorder_->record(event);
    }

private:
    // Shared ownership: the recorder cannot go while a service may still write to it.
    std::shared_ptr<SessionRecorder> recorder_;
};

// A drive whose state is what a test sets. Setting it up only leaves a line, so a test that needs
// a mounted drive calls setMounted(true); ADHandlerProd::applicationShouldTerminate, for one, then
// tears the drive down and answers Later instead of Now.
class ScriptedVFS : public VFSService, public ScriptedService {
public:
    using ScriptedService::ScriptedService;
    void setup() override { record("vfs.setup"); }
    // Clears the mounted flag, so a second quit request after this one finds the drive unmounted.
    void tearDown() override
    {
        record("vfs.tearDown");
        mounted_ = false;
    }
    void unmount() override
    {
        record("vfs.unmount");
        mounted_ = false;
    }
    bool mounted() const override { return mounted_; }
    void setMounted(bool mounted) { mounted_ = mounted; }
    void sanitizeDatabase() override { record("vfs.sanitizeDatabase"); }
    // The path is left out of the line. False means that no file was opened, and
    // ADHandlerProd::openFile passes that answer on.
    bool openFile(const std::string&) override
    {
        record("vfs.openFile");
        return false;
    }
    void resetPathIndex() override { record("vfs.resetPathIndex"); }
    // Answers from its own flag and not from ScriptedConflictManager, so a test that wants both to
    // agree sets both.
    bool hasConflicts() const override { return showsConflicts_; }
    void setShowsConflicts(bool shows) { showsConflicts_ = shows; }
    bool cloudViewEnabled() const override { return cloudView_; }
    // Changes the flag without recording; a test checks the effect through cloudViewEnabled.
    void setCloudViewEnabled(bool enabled) override { cloudView_ = enabled; }
    // Looks only at the tenant set: a pending file does not make its tenant pending.
    bool hasPendingChangesForTenant(const std::string& tenantID) override { return pendingTenants_.contains(tenantID); }
    bool hasPendingChangesForFile(const DBFile& file) override;
    // What a test says is waiting to be sent: tenants, and file records by entity identifier.
    void setPendingChanges(std::set<std::string> tenants, std::set<std::string> fileEntityIDs)
    {
        // Both sets are replaced, not added to, so a call with two empty sets clears what was
        // pending.
        pendingTenants_ = std::move(tenants);
        pendingFiles_ = std::move(fileEntityIDs);
    }
    std::shared_ptr<DBFile> fileOfUploadInExecution(const DBDocument& document) override;
    bool hasUnanalysedChangeOfFile(const DBFile& file) override;
    bool contentChangeWaits(const DBFile& file) override;
    // Document and node identifiers share one set, so an identifier given to setDeleteRequests
    // answers true here and in hasDeleteRequestForEntity alike.
    bool hasDeleteRequestForDocument(const std::string& documentID) override { return deleteRequests_.contains(documentID); }
    bool hasDeleteRequestForEntity(const std::string& entityID) override { return deleteRequests_.contains(entityID); }
    // What a test says waits on the drive, by file record entity identifier: uploads in the
    // execution stage, changes not yet analysed; and delete requests by document or node.
    void setUploadsInExecution(std::set<std::string> fileEntityIDs)
    {
        // The lock is needed because the queries that read this set take it too and may run on
        // another thread.
        std::lock_guard lock(waitingMutex_);
        uploadsInExecution_ = std::move(fileEntityIDs);
    }
    // Replaces this set alone. A file that is also among the uploads in execution still counts for
    // contentChangeWaits until it has left both.
    void setUnanalysedChanges(std::set<std::string> fileEntityIDs)
    {
        std::lock_guard lock(waitingMutex_);
        unanalysed_ = std::move(fileEntityIDs);
    }
    // Takes no lock, so it must run on the main thread, as must the two queries that read the set.
    void setDeleteRequests(std::set<std::string> entityIDs) { deleteRequests_ = std::move(entityIDs); }
    // The records whose rename or move made on the drive a test says is waiting, by tenant and
    // record; true for a rename.
    using NameChanges = std::map<std::pair<std::string, ObjectID>, bool>;
    // Replaces the whole map. The key joins tenant and record, so an entry for a record under t1
    // does not answer for the same record under t2.
    void setNameOrPlaceChanges(NameChanges changes)
    {
        std::lock_guard lock(nameChangesMutex_);
        nameChanges_ = std::move(changes);
    }
    // Only the presence of the key counts here; the stored value, which tells a rename from a
    // move, is left to hasRenameWaitingOfFile.
    bool hasNameOrPlaceChangeWaiting(const std::string& tenantID, const ObjectID& node) override
    {
        std::lock_guard lock(nameChangesMutex_);
        return nameChanges_.contains({tenantID, node});
    }
    bool hasRenameWaitingOfFile(const DBFile& file) override;
    // Hands out an actual SerialQueue, so work given to it is run and not merely recorded.
    std::shared_ptr<SerialQueue> queue() override;
    // Answers from a flag and does not look at the queue, so work waiting there leaves it
    // unchanged.
    bool hasQueuedCommands() override { return queuedCommands_; }
    void setQueuedCommands(bool queued) { queuedCommands_ = queued; }
    void resetIndexForPrefix(const std::string& prefix) override { record("vfs.resetIndexForPrefix " + prefix); }
    void resetIndexForPath(const std::string& path) override { record("vfs.resetIndexForPath " + path); }
    // The request is recorded in both cases, but the result follows the mounted flag: true while
    // mounted, false after tearDown or unmount.
    bool invalidatePath(const std::string& path) override
    {
        record("vfs.invalidatePath " + path);
        return mounted_;
    }

private:
    // Atomic, like the two flags below, so that one thread may set it while another reads it
    // without a lock.
    std::atomic<bool> mounted_{false};
    std::atomic<bool> cloudView_{false};
    std::atomic<bool> showsConflicts_{false};
    std::set<std::string> pendingTenants_;  // main thread
    // No method takes two of this class's mutexes at once, so there is no locking order to keep.
    std::mutex nameChangesMutex_;
    NameChanges nameChanges_;  // guarded by nameChangesMutex_
    std::set<std::string> pendingFiles_;    // main thread
    // One mutex covers both sets below because contentChangeWaits has to read them together.
    std::mutex waitingMutex_;
    std::set<std::string> uploadsInExecution_;  // guarded by waitingMutex_
    std::set<std::string> unanalysed_;          // guarded by waitingMutex_
    std::set<std::string> deleteRequests_;      // main thread
    bool queuedCommands_ = false;               // main thread
    std::mutex queueMutex_;
    // Empty until queue is first called. Callers receive a shared pointer, so a queue still in use
    // can outlive this service.
    std::shared_ptr<SerialQueue> queue_;  // guarded by queueMutex_
};

// No transfer is ever started and no state is kept, so code under test sees no progress or
// completion from here.
class ScriptedFileTransfer : public FileTransferService, public ScriptedService {
public:
    using ScriptedService::ScriptedService;
    void tearDown() override { record("fileTransfer.tearDown"); }
    void upload(const std::shared_ptr<DBFile>& file) override;
    // Records the object identifier as a URI, whereas upload and cancelTransfersFor record the
    // file's name.
    void cancelUploadFor(const ObjectID& fileMID) override { record("fileTransfer.cancelUploadFor " + fileMID.uri()); }
    void cancelTransfersFor(const std::shared_ptr<DBFile>& file) override;
    void download(const std::shared_ptr<DBDocument>& document, bool useOperationQueue) override;
    void downloadPreviewFor(const std::shared_ptr<DBDocument>& document) override;
    void cancelDownloadsForUnsyncedNodes() override { record("fileTransfer.cancelDownloadsForUnsyncedNodes"); }
};

// Both flags start as false, so a launch through ADHandlerProd schedules no update check unless a
// test has enabled automatic updates first.
class ScriptedUpdateManager : public UpdateManagerService, public ScriptedService {
public:
    using ScriptedService::ScriptedService;
    bool automaticUpdateEnabled() const override { return automaticUpdates_; }
    void setAutomaticUpdateEnabled(bool enabled) { automaticUpdates_ = enabled; }
    // Only leaves a line; whether an update counts as available changes through setUpdateAvailable
    // alone.
    void checkForUpdate() override { record("updates.checkForUpdate"); }
    bool isUpdateAvailable() const override { return updateAvailable_; }
    void setUpdateAvailable(bool available) { updateAvailable_ = available; }
    // The argument becomes part of the line, as yes or no, so a recording tells a check that may
    // show errors from a quiet one.
    void checkForUpdateShowingError(bool showError) override
    {
        record(showError ? "updates.checkForUpdateShowingError yes" : "updates.checkForUpdateShowingError no");
    }
    void deleteAnyTemporaryInstallers() override { record("updates.deleteAnyTemporaryInstallers"); }

private:
    std::atomic<bool> automaticUpdates_{false};
    std::atomic<bool> updateAvailable_{false};
};

class ScriptedFinder : public FinderService, public ScriptedService {
public:
    using ScriptedService::ScriptedService;
    // Only the message is recorded; the user info that goes with it is dropped.
    void send(const std::string& message, const UserInfo&) override { record("finder.send " + message); }
    void terminateExtension() override { record("finder.terminateExtension"); }
    void restartExtension() override { record("finder.restartExtension"); }
    void openFolder(const std::string& path) override { record("finder.openFolder " + path); }
    void reloadData() override { record("finder.reloadData"); }
};

class ScriptedPopover : public PopoverService, public ScriptedService {
public:
    using ScriptedService::ScriptedService;
    // Just two texts exist: SignIn gives "popover.setup signIn", and each other content gives
    // "popover.setup mounting".
    void setup(PopoverContent firstContent) override
    {
        record(firstContent == PopoverContent::SignIn ? "popover.setup signIn" : "popover.setup mounting");
    }
    void refreshSyncingState() override { record("popover.refreshSyncingState"); }
    void showSyncingState() override { record("popover.showSyncingState"); }
    void hideSyncingState() override { record("popover.hideSyncingState"); }
    void closePopover() override { record("popover.closePopover"); }
};

class ScriptedMountPath : public MountPathService, public ScriptedService {
public:
    using ScriptedService::ScriptedService;
    void setup() override { record("mountPath.setup"); }
};

class ScriptedUpdateStepRunner : public UpdateStepRunnerService, public ScriptedService {
public:
    using ScriptedService::ScriptedService;
    void performUpdateSteps() override { record("appUpdater.performUpdateSteps"); }
    void performUpdateStepsAfterMount() override { record("appUpdater.performUpdateStepsAfterMount"); }
    // The list is empty even after performUpdateSteps; the recorder's lines are where a test sees
    // that the steps were requested.
    std::vector<std::string> executedSteps() const override { return {}; }
};

// The calls that return an Operation give null, so the caller gets nothing to wait on or cancel.
// No sign-in state is kept or changed here.
class ScriptedAuth : public AuthService, public ScriptedService {
public:
    using ScriptedService::ScriptedService;
    // The code itself is a secret and is not recorded.
    std::shared_ptr<Operation> login(const std::string&) override
    {
        record("auth.login");
        return nullptr;
    }
    std::shared_ptr<Operation> logout() override
    {
        record("auth.logout");
        return nullptr;
    }
    void tearDown() override { record("auth.tearDown"); }
    std::shared_ptr<Operation> retrieveTenants() override
    {
        record("auth.retrieveTenants");
        return nullptr;
    }
    // Writes one line for each tenant in the given order: t1 and t2 give "auth.removeClient t1"
    // and then "auth.removeClient t2". An empty list leaves no trace.
    void removeClients(const std::vector<std::string>& tenantIDs) override
    {
        for (const auto& tenantID : tenantIDs)
            record("auth.removeClient " + tenantID);
    }
};

// Implements the service interface without being a TenantManager, so AccountManager::removeAccount
// tears it down but finds no store to release.
class ScriptedTenantManager : public TenantManagerService, public ScriptedService {
public:
    // The two arguments are moved into different places, the recorder into the base and the
    // identifier into this class, so the base being built first does no harm.
    ScriptedTenantManager(std::string tenantID, std::shared_ptr<SessionRecorder> recorder)
        : ScriptedService(std::move(recorder)), tenantID_(std::move(tenantID))
    {
    }
    std::string tenantID() const override { return tenantID_; }
    void tearDown() override { record("tenant.tearDown " + tenantID_); }
    // Answers from a flag of its own; it does not ask the ScriptedSyncManager of the same tenant.
    bool isSyncInProgress() override { return syncInProgress_; }
    void setSyncInProgress(bool inProgress) { syncInProgress_ = inProgress; }
    // Fixed to false, also when that tenant's ScriptedConflictManager has conflicts.
    bool hasConflicts() override { return false; }
    void unsyncTenantIncludingExplicitlySyncedNodes() override { record("tenant.unsync " + tenantID_); }

private:
    std::string tenantID_;
    std::atomic<bool> syncInProgress_{false};
};

// The two refreshes that take a continuation run it before they return, so code waiting for a
// refresh goes on at once without an event loop.
class ScriptedWorkspace : public WorkspaceService, public ScriptedService {
public:
    using ScriptedService::ScriptedService;
    void refreshRootPath() override { record("workspace.refreshRootPath"); }
    void refreshPaths(const std::vector<std::string>& paths, std::function<void()> then) override;
    void refreshTenantPath(const std::string& tenantID, std::function<void()> then) override;
    void openFile(const std::string& path) override { record("workspace.openFile " + path); }
};

// The per-tenant parts of other subsystems, each recording what it is asked with its tenant.
class ScriptedTenantService : public ScriptedService {
public:
    // Tenant services inherit this constructor, which is why their factories take a tenant
    // identifier and pass it before the recorder.
    ScriptedTenantService(std::string tenantID, std::shared_ptr<SessionRecorder> recorder)
        : ScriptedService(std::move(recorder)), tenantID_(std::move(tenantID))
    {
    }

protected:
    // Puts the tenant at the end of the line, so "sync.tearDown" for tenant t1 reads
    // "sync.tearDown t1" and lines of several tenants can be told apart.
    void recordForTenant(const std::string& event) const { record(event + " " + tenantID_); }
    // Gives subclasses the identifier, which is private here; ScriptedSyncManager needs it to
    // create its status manager.
    const std::string& tenantIDOfService() const { return tenantID_; }

private:
    std::string tenantID_;
};

class ScriptedDataProvider : public DataProviderService, public ScriptedTenantService {
public:
    using ScriptedTenantService::ScriptedTenantService;
    void cancelAllProviders() override { recordForTenant("dataProvider.cancelAllProviders"); }
};

// Observation is turned on through setObserved; startObserving only records, while stopObserving
// records and clears the flag as well.
class ScriptedTimeline : public TimelineService, public ScriptedTenantService {
public:
    using ScriptedTenantService::ScriptedTenantService;
    void stopObserving() override
    {
        recordForTenant("timeline.stopObserving");
        observed_ = false;
    }
    void startObserving() override { recordForTenant("timeline.startObserving"); }
    bool isObserved() const override { return observed_; }
    void setObserved(bool observed) { observed_ = observed; }
    bool initialized() const override { return initialized_; }
    void setInitialized(bool initialized) override { initialized_ = initialized; }
    // Returns a copy made under the lock, so the caller can walk it while another thread calls
    // setTypes.
    std::vector<std::string> types() const override
    {
        std::lock_guard lock(mutex_);
        return types_;
    }
    void setTypes(std::vector<std::string> types)
    {
        std::lock_guard lock(mutex_);
        types_ = std::move(types);
    }

private:
    std::atomic<bool> observed_{false};
    std::atomic<bool> initialized_{false};
    // Mutable because types is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> types_;  // guarded by mutex_
};

// Requests to sync or unsync are only recorded, but questions about status go to a
// SyncStatusManager, so progress seen here follows from what was reported to that manager.
class ScriptedSyncManager : public SyncManagerService, public ScriptedTenantService {
public:
    using ScriptedTenantService::ScriptedTenantService;
    std::shared_ptr<SyncStatusManager> statusManager() override;
    bool isSyncInProgress() override;
    void nodeDeleted(const ObjectID& objectID) override;
    void tearDown() override { recordForTenant("sync.tearDown"); }
    void syncTenant() override { recordForTenant("sync.syncTenant"); }
    // Recorded with the collection's identifier in place of the tenant's; the folder calls below
    // do the same.
    void syncCollection(const std::string& id) override { record("sync.syncCollection " + id); }
    void unsyncCollection(const std::string& id) override { record("sync.unsyncCollection " + id); }
    // The flag is not recorded, so both of its values leave the same line.
    void syncFolder(const std::string& id, bool) override { record("sync.syncFolder " + id); }
    void unsyncFolder(const std::string& id) override { record("sync.unsyncFolder " + id); }
    // The line names the tenant but not the file, so a test can count these calls but not tell the
    // files apart.
    void syncFile(const std::shared_ptr<DBFile>&) override { recordForTenant("sync.syncFile"); }
    void unsyncFile(const std::shared_ptr<DBFile>&) override { recordForTenant("sync.unsyncFile"); }
    // For tenant t1, true gives "sync.unsyncTenant withChosen t1" and false gives
    // "sync.unsyncTenant t1".
    void unsyncTenantIncludingExplicitlySyncedNodes(bool including) override
    {
        recordForTenant(including ? "sync.unsyncTenant withChosen" : "sync.unsyncTenant");
    }
    // Deletes nothing. Each document gets its own line, in the ascending order of the set, which
    // keeps recordings comparable between runs; an empty set gives none.
    void deleteDocumentsData(const std::set<std::string>& documentIDs) override
    {
        for (const auto& documentID : documentIDs)
            record("sync.deleteDocumentsData " + documentID);
    }
    void fetchDataForIFolder(const std::shared_ptr<DBIFolder>& container) override;

private:
    // Guards only the creation and reading of the pointer, not the work of the manager it points
    // to.
    std::mutex mutex_;
    std::shared_ptr<SyncStatusManager> statusManager_;  // guarded by mutex_
};

// Conflicts exist only where setConflictBelow put them. Registering, unregistering and resolving
// are recorded but leave the set as it is, so hasConflicts stays true after a resolve.
class ScriptedConflictManager : public ConflictManagerService, public ScriptedTenantService {
public:
    using ScriptedTenantService::ScriptedTenantService;
    bool hasConflicts() override { return !conflictedContainers_.empty(); }
    bool hasConflictsForAncestor(const DBIFolder& container) override;
    // A conflicted file lies below the container of that identifier. Main thread.
    void setConflictBelow(const std::string& containerID) { conflictedContainers_.insert(containerID); }
    void reloadData() override { recordForTenant("conflicts.reloadData"); }
    // The document is not recorded, only the tenant.
    void unregisterConflictForDocument(const DBDocument&) override { recordForTenant("conflicts.unregister"); }
    std::string registerConflict(const std::shared_ptr<DBFile>& file) override;
    void resetFusePaths() override { recordForTenant("conflicts.resetFusePaths"); }
    bool resolve(const std::string& method, const std::shared_ptr<DBNode>&) override
    {
        // Just these two methods are accepted; another one is refused with false and leaves no
        // line, so a recorded resolve was also an accepted one.
        if (method != "commit" && method != "revert")
            return false;
        recordForTenant("conflicts.resolve " + method);
        return true;
    }

private:
    // Has no mutex, so the queries that read it belong on the main thread along with the setter.
    // Identifiers are only added, and adding one twice changes nothing.
    std::set<std::string> conflictedContainers_;
};

class ScriptedTenantSettings : public TenantSettingsService, public ScriptedTenantService {
public:
    using ScriptedTenantService::ScriptedTenantService;
    void tearDown() override { recordForTenant("settings.tearDown"); }
};

// Adds nothing to the interface and has no recorder, so its factory builds it without arguments.
class ScriptedReindexContext : public ReindexContextService {};

// Tenants as the test says: identifier → folder name on the drive.
class ScriptedGeneralStore : public GeneralStoreService, public ScriptedService {
public:
    using ScriptedService::ScriptedService;
    // Replaces the whole map; an empty one makes hasTenants answer false.
    void setTenants(std::map<std::string, std::string> tenants);
    bool hasTenants() override;
    std::vector<std::string> servedTenantIDs() override;
    // Gives no value for a tenant that was not set.
    std::optional<std::string> tenantFilename(const std::string& tenantID) override;

private:
    std::mutex mutex_;
    std::map<std::string, std::string> tenants_;  // guarded by mutex_
};

// Records each alert and answers at once: with the queued responses in order, else the first
// button.
class ScriptedAlertPresenter : public AlertPresenter, public ScriptedService {
public:
    using ScriptedService::ScriptedService;
    // The handler runs inside this call, on the caller's thread, so code under test has its answer
    // before present returns.
    void present(const AlertRequest& request, Handler handler) override;
    // Has to be called before the alert it is meant for. Each alert uses up one response, whatever
    // the alert is about, so the queue must follow the order in which the alerts will appear.
    void queueResponse(AlertResponse response, std::string text = {});
    // Gives a copy in the order of presentation, which stays valid while further alerts arrive.
    std::vector<AlertRequest> presented() const;

private:
    mutable std::mutex mutex_;
    // Filled at the back and emptied from the front, so the oldest response is used first.
    std::deque<std::pair<AlertResponse, std::string>> responses_;  // guarded by mutex_
    // Grows with each alert and is not cleared, so a test that looks at one step compares with the
    // count from before it.
    std::vector<AlertRequest> presented_;                           // guarded by mutex_
};

// Every factory making a scripted service that records into the recorder (may be null).
ServiceFactories scriptedServiceFactories(std::shared_ptr<SessionRecorder> recorder);

}  // namespace quorvia
