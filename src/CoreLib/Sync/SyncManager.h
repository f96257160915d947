#pragma once

#include "CoreLib/Base/Services/SyncManagerService.h"
#include "Platform/Error.h"
#include "Platform/ObjectID.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quorvia {

class SyncStatusEffects;
class DBDocument;
class DBFile;
class DBIFolder;
class DBTenant;
class DAOTenant;
class SyncStatusManager;
class TenantManager;
struct Notification;

// Seconds between handling a container's document list and queuing its downloads.
inline constexpr double kSyncDownloadSpacing = 0.05;

// One tenant's offline choices turned into work: it records a choice on the mirror, fetches the
// chosen container's folder tree and documents and queues every document's download; a
// withdrawn choice deletes downloaded content and, once nothing of the tenant is chosen, its
// store. Main thread, except `deleteDocumentsData`, which moves there itself.
//
// The listings on the way to a chosen container's content retry answers that say "not now" as
// the drive's changes do; a fetch that ends in a failure is told once, and choosing the
// container again fetches it again.
//
// Content with changes the server has not taken yet (a command in any stage, a write not yet
// released) is never deleted: its removal, and a tenant store's, is retried after each
// processed timeline batch and at the next withdrawal.
class SyncManager : public SyncManagerService, public std::enable_shared_from_this<SyncManager> {
public:
    explicit SyncManager(std::string tenantID);
    ~SyncManager() override;
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    const std::string& tenantID() const { return tenantID_; }
    std::shared_ptr<SyncStatusManager> statusManager() override;
    bool isSyncInProgress() override;
    void nodeDeleted(const ObjectID& objectID) override;

    void syncTenant() override;
    void continueSyncingTenant();
    void unsyncTenantIncludingExplicitlySyncedNodes(bool includingExplicitlySynced) override;
    void syncCollection(const std::string& collectionID) override;
    void unsyncCollection(const std::string& collectionID) override;
    void syncFolder(const std::string& folderID, bool markAsSynced) override;
    void unsyncFolder(const std::string& folderID) override;
    void syncFile(const std::shared_ptr<DBFile>& file) override;
    void unsyncFile(const std::shared_ptr<DBFile>& file) override;
    void fetchDataForIFolder(const std::shared_ptr<DBIFolder>& container) override;

    void deleteDocumentsData(const std::set<std::string>& documentIDs) override;
    // Whether the content goes (the keeper may keep it).
    bool deleteFileData(const std::shared_ptr<DBFile>& file);
    void removeAllDownloadedData();
    void deleteDatabase();
    void purgeTenantIfNeeded();
    void tearDown() override;

    void didRetrieveFolders(const Notification& notification);
    void didFailFolders(const Notification& notification);
    void didFinishTimelineProcessing(const Notification& notification);

    // State, for the initial sync and tests.
    bool syncTenantAfterTimelineInitialization() const { return syncTenantAfterTimelineInitialization_; }
    const std::set<std::string>& fetchingFolders() const { return fetchingFolders_; }
    const std::set<std::string>& iFoldersToFetchOnceTimelineIsInitialized() const { return waitingContainers_; }
    // Files whose content waits for their changes to reach the server before it goes.
    const std::set<ObjectID>& deferredRemovals() const { return deferredFiles_; }
    bool purgeDeferred() const { return purgeDeferred_; }
    // Containers whose last fetch ended in a failure: chosen again, they are fetched again.
    // Kept in the store: a restart still knows them.
    std::set<std::string> unfinishedContainers() const;

private:
    std::shared_ptr<TenantManager> tenantManager() const;
    std::shared_ptr<DAOTenant> dao() const;
    std::shared_ptr<DBTenant> tenantRecord() const;
    // What the tenant's status changes show: badges and placeholder names.
    SyncStatusEffects statusEffects() const;
    bool timelineInitialized() const;
    void startTimeline() const;
    void saveGeneralStore() const;
    bool cloudViewEnabled() const;
    // The drive forgets what it showed below the absolute path and the desktop looks again.
    void invalidateContainer(const std::string& fullPath) const;
    void reloadFinder() const;
    void refreshTenantPath(const std::string& tenantID) const;
    void searchDocuments(const std::shared_ptr<DBIFolder>& container);
    void didRetrieveDocuments(const std::string& containerID, bool collection, std::vector<std::string> documentIDs);
    // The fetch of a chosen container ended without its content: noted, and told once.
    void fetchFailed(const std::string& containerID, const Error& error);
    // The folder, or a container above it, was chosen and its fetch could not finish.
    bool keepOfflineUnfinished(const DBIFolder& folder) const;
    // Marks the container (saved); whether its mark changed.
    bool markUnfinished(const std::string& containerID, bool unfinished);
    // True when one of the document's files has changes not yet on the server.
    bool documentHasPendingChanges(const DBDocument& document) const;
    bool fileHasPendingChanges(const DBFile& file) const;
    bool tenantHasPendingChanges() const;
    void retryDeferredRemovals();
    // After a release of everything: the person is told which files stay, and why.
    void tellKeptContent();
    // Keeps the file's content for later when it has changes not yet on the server.
    bool deferredForPendingChanges(const DBFile& file);

    const std::string tenantID_;
    bool syncTenantAfterTimelineInitialization_ = false;
    std::shared_ptr<SyncStatusManager> statusManager_;
    std::set<std::string> fetchingFolders_;
    std::set<std::string> waitingContainers_;
    std::set<ObjectID> deferredFiles_;
    bool purgeDeferred_ = false;
};

}  // namespace quorvia
