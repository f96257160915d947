/*
 * Keeps one tenant's chosen content on this computer and removes it when it is no longer chosen. A
 * sync request records the choice, waits for the timeline if that is not ready, fetches the
 * folders below the container, then searches its documents, and finally queues downloads in short
 * turns of the main thread. Notifications drive the steps in between, and the sets of fetching,
 * waiting and deferred items carry the state from one step to the next. Removal runs the other
 * way, but content with unsent changes is deferred and tried again whenever the timeline finishes
 * processing. Records and these sets are handled on the main thread.
 */
#include "CoreLib/Sync/SyncManager.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/DeleteUtil.h"
#include "CoreLib/Base/Logger.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Document/DPDocuments.h"
#include "CoreLib/DataProvider/Folder/DPFolderChildren.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/ContextStoreAdditions.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/GlobalQueue.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <unordered_map>

namespace quorvia {

namespace {

// One mutex serves all tenants: it is held just long enough to create or copy a pointer.
std::mutex statusManagerMutex;  // guards every manager's statusManager_, read from any thread

// Documents of one list are read a slice at a time and let go after each: read at once, a
// whole tenant's records and their files would stay in the main context until the last
// download was queued. A turn is short so that a caller of the main thread waiting behind one
// waits about as long as at rest; a slice is about what one turn queues, so that a turn does not
// read records it leaves for the next.
constexpr std::size_t kDownloadSlice = 24;
constexpr auto kDownloadTurn = std::chrono::milliseconds(2);

// Marks every identifier listed again after its first place, through a sorted index rather
// than a set of copies.
std::vector<bool> repeatsIn(const std::vector<std::string>& ids)
{
    // For {b, a, b} the sorted order is 1, 0, 2. Places 0 and 2 become neighbours with equal text,
    // so only repeat[2] is set. The sort must be stable, or the first place could be the one
    // marked.
    std::vector<std::uint32_t> order(ids.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
    std::vector<bool> repeat(ids.size());
    for (std::size_t k = 1; k < order.size(); ++k)
        repeat[order[k]] = ids[order[k]] == ids[order[k - 1]];
    return repeat;
}

// A container's documents waiting to be queued for download, from `next` on.
struct DownloadList {
    // Weak, so that a waiting list does not keep a withdrawn tenant's store open.
    std::weak_ptr<DAOTenant> store;
    std::vector<std::string> ids;
    // Same length as ids and worked out before the list starts, because queued identifiers are
    // emptied and could not be compared later.
    std::vector<bool> repeat;
    std::size_t next = 0;
};

// Queues downloads for at most kDownloadTurn of the main thread, then goes on a turn of the
// loop later from where it stopped: the thousands of a large container queued in one turn kept
// every other caller of the main thread waiting for most of a second. Each identifier is let go
// once queued: the transfer queue holds its own. A store deleted meanwhile (the tenant
// withdrawn) ends the list, as it left its records.
void queueDownloads(const std::shared_ptr<DownloadList>& list)
{
    auto store = list->store.lock();
    auto transfers = ServiceRegistry::shared().fileTransferManager();
    if (!store || !transfers)
        return;
    const auto turnEnd = std::chrono::steady_clock::now() + kDownloadTurn;
    auto& documentIDs = list->ids;
    while (list->next < documentIDs.size()) {
        const std::size_t begin = list->next;
        // With 50 identifiers and time to spare the slices are 0 to 24, 24 to 48 and 48 to 50,
        // each end excluded.
        const std::size_t end = std::min(documentIDs.size(), begin + kDownloadSlice);
        std::vector<AttributeValue> slice;
        for (std::size_t i = begin; i < end; ++i)
            if (!list->repeat[i])
                slice.emplace_back(documentIDs[i]);
        // The lookup need not answer in the order asked, or for every id; the map lets the loop
        // below keep the list's own order.
        std::unordered_map<std::string, std::shared_ptr<DBDocument>> found;
        for (auto& document : store->document().findAllByIDs(slice))
            found.emplace(document->entityID(), std::move(document));
        slice.clear();
        bool turnOver = false;
        std::size_t i = begin;
        for (; i < end && !turnOver; ++i) {
            auto it = list->repeat[i] ? found.end() : found.find(documentIDs[i]);
            // Swapping with an empty string gives the memory back, which clear() need not do. It
            // comes after the lookup, the last use of the text.
            std::string().swap(documentIDs[i]);
            // Noted before the document is handled and acted on after it, so each turn moves on by
            // at least one identifier. If time runs out at i = 9, that one is still queued and the
            // next turn begins at 10.
            turnOver = std::chrono::steady_clock::now() >= turnEnd;
            if (it == found.end())
                continue;
            const auto& document = it->second;
            // The record may have been deleted or cut loose from its context, and its properties
            // must not be read then.
            if (!document || document->isDeleted() || document->isInvalidated() || !document->managedObjectContext())
                continue;
            // A container fetched because it appeared on the drive, not because it was chosen,
            // fills the mirror only.
            // Read once for the test and the queueing.
            const auto files = document->files();
            if (!DBDocument::hasSyncedFile(files))
                continue;
            QV_LOG_INFO(kLogContextTimeline, "Download: {}", X(document->name()));
            transfers->queueDownload(document, files);
        }
        // Stored before any return, as the next turn starts from here. When the slice was cut
        // short, the rest is read from the store again.
        list->next = i;
        found.clear();
        // The main context forgets the records nobody holds once a save has run: the gathered
        // one, not a save of its own each turn that would wait for the store's queue.
        {
            GatheredSaves gathered;
            store->save();
        }
        if (turnOver && list->next < documentIDs.size()) {
            // The block shares ownership of the list, which keeps it alive between turns.
            mainQueue().async([list] { queueDownloads(list); });
            return;
        }
    }
}

}  // namespace

// The handlers capture this as a raw pointer, because weak_from_this() does not work yet in a
// constructor. They must therefore be removed before the object goes, which the destructor and
// tearDown() both do.
SyncManager::SyncManager(std::string tenantID) : tenantID_(std::move(tenantID))
{
    auto& center = NotificationCenter::defaultCenter();
    center.removeObserver(this, kGetFoldersRetrieveSuccessNotification);
    center.addObserver(this, kGetFoldersRetrieveSuccessNotification,
                       [this](const Notification& notification) { didRetrieveFolders(notification); });
    center.removeObserver(this, kGetFoldersRetrieveFailNotification);
    center.addObserver(this, kGetFoldersRetrieveFailNotification,
                       [this](const Notification& notification) { didFailFolders(notification); });
    center.removeObserver(this, kTimelineProcessingFinishedNotification);
    center.addObserver(this, kTimelineProcessingFinishedNotification,
                       [this](const Notification& notification) { didFinishTimelineProcessing(notification); });
}

SyncManager::~SyncManager()
{
    NotificationCenter::defaultCenter().removeObserver(this);
}

// Created on first use. The returned copy shares ownership, so callers go on using it after the
// lock is released.
std::shared_ptr<SyncStatusManager> SyncManager::statusManager()
{
    std::lock_guard lock(statusManagerMutex);
    if (!statusManager_)
        statusManager_ = std::make_shared<SyncStatusManager>(tenantID_, SyncStatusEffects::ofTenants(ServiceRegistry::shared()));
    return statusManager_;
}

bool SyncManager::isSyncInProgress() { return statusManager()->isSyncInProgress(); }

void SyncManager::nodeDeleted(const ObjectID& objectID) { statusManager()->deleteObject(objectID); }

// MARK: - Reaching the rest of the application

std::shared_ptr<TenantManager> SyncManager::tenantManager() const { return TenantManager::forTenant(tenantID_); }

// Looked up on each call and not stored: a withdrawn tenant's store can then be let go, and
// callers must be ready for null.
std::shared_ptr<DAOTenant> SyncManager::dao() const
{
    auto manager = tenantManager();
    return manager ? manager->dao() : nullptr;
}

std::shared_ptr<DBTenant> SyncManager::tenantRecord() const
{
    auto manager = tenantManager();
    return manager ? manager->tenant() : nullptr;
}

SyncStatusEffects SyncManager::statusEffects() const
{
    return SyncStatusEffects::forTenant(tenantID_, ServiceRegistry::shared());
}

// A missing manager or timeline also answers false, so the sync methods record their request as
// waiting.
bool SyncManager::timelineInitialized() const
{
    auto manager = tenantManager();
    auto timeline = manager ? manager->timeline() : nullptr;
    return timeline && timeline->initialized();
}

void SyncManager::startTimeline() const
{
    auto manager = tenantManager();
    if (auto timeline = manager ? manager->timeline() : nullptr)
        timeline->startObserving();
    // Removals whose set-aside failed before are tried again once the tenant runs.
    if (manager)
        ServiceRemoval::tryAgainNoted(tenantID_);
}

void SyncManager::saveGeneralStore() const
{
    if (auto general = GeneralStore::daoOf(ServiceRegistry::shared()))
        general->save();
}

bool SyncManager::cloudViewEnabled() const
{
    auto drive = ServiceRegistry::shared().vfs();
    return drive && drive->cloudViewEnabled();
}

// Tells three separate listeners that a folder looks different: the drive's index, the workspace
// and the finder. Each is optional. An empty path is ignored.
void SyncManager::invalidateContainer(const std::string& fullPath) const
{
    if (fullPath.empty())
        return;
    auto& registry = ServiceRegistry::shared();
    auto drive = registry.vfs();
    // The drive works with paths relative to the mount. A path that cannot be turned into one
    // skips the index but still reaches the workspace and the finder.
    if (auto relative = PathUtil::normalizedSystemPath(fullPath, registry.context()->mountPath()); drive && relative)
        drive->resetIndexForPrefix(*relative);
    if (auto workspace = registry.workspace())
        workspace->refreshPath(fullPath);
    if (auto finder = registry.finder())
        finder->invalidateContainer(fullPath);
}

void SyncManager::reloadFinder() const
{
    if (auto finder = ServiceRegistry::shared().finder())
        finder->reloadData();
}

void SyncManager::refreshTenantPath(const std::string& tenantID) const
{
    if (auto workspace = ServiceRegistry::shared().workspace())
        workspace->refreshTenantPath(tenantID);
}

// Changes can wait in two places, the drive and the content keeper; either one is enough to keep
// the content.
bool SyncManager::fileHasPendingChanges(const DBFile& file) const
{
    auto drive = ServiceRegistry::shared().vfs();
    return (drive && drive->hasPendingChangesForFile(file)) || ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(file);
}

// The keeper is asked about the document as a whole first, then each file it appears as, since an
// edit may be known under just one of them.
bool SyncManager::documentHasPendingChanges(const DBDocument& document) const
{
    if (ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(document))
        return true;
    for (const auto& file : document.files())
        if (fileHasPendingChanges(*file))
            return true;
    return false;
}

// Asks the drive alone. Content held by the keeper is covered separately, through deferredFiles_.
bool SyncManager::tenantHasPendingChanges() const
{
    auto drive = ServiceRegistry::shared().vfs();
    return drive && drive->hasPendingChangesForTenant(tenantID_);
}

// MARK: - Whole tenant

void SyncManager::syncTenant()
{
    assertMain();
    auto manager = tenantManager();
    auto record = tenantRecord();
    if (!manager || !record)
        return;
    QV_LOG_INFO(kLogContextTimeline, "Syncing tenant: {}", X(manager->name()));
    // Saved before anything is fetched: if the run ends early, SyncInitial finds the tenant marked
    // as synced with unfinished content and resumes it.
    record->setSyncStatus(TenantSyncStatusSynced);
    saveGeneralStore();
    if (timelineInitialized()) {
        continueSyncingTenant();
        return;
    }
    QV_LOG_INFO(kLogContextTimeline, "Waiting for timeline initialization before syncing tenant {}", X(manager->name()));
    // Set before the timeline starts, so that its finishing notification cannot arrive ahead of
    // the flag. didFinishTimelineProcessing() clears it and continues.
    syncTenantAfterTimelineInitialization_ = true;
    startTimeline();
}

void SyncManager::continueSyncingTenant()
{
    assertMain();
    auto manager = tenantManager();
    if (!manager)
        return;
    const std::string name = manager->name();
    QV_LOG_INFO(kLogContextTimeline, "Retrieving root iFolders for: {}", X(name));
    auto provider = DataProvider::forTenant(tenantID_);
    auto request = provider ? provider->retrieveRootIFolders() : nullptr;
    if (!request)
        return;
    // The request must not keep the manager alive: a tenant withdrawn meanwhile makes the answer
    // do nothing.
    std::weak_ptr<SyncManager> weak = weak_from_this();
    request->setSuccessCompletionBlock([weak, name](const std::optional<UserInfo>&) {
        onMain([weak, name] {
            auto self = weak.lock();
            // Asked for again on the main thread, as the store may have been released while the
            // request ran.
            auto dao = self ? self->dao() : nullptr;
            if (!dao)
                return;
            QV_LOG_INFO(kLogContextTimeline, "Retrieved root iFolders for: {}; fetching data now.", X(name));
            // Each root container goes through its own fetch, so one that fails is marked and
            // reported without stopping the others.
            for (const auto& container : dao->iFolder().findRootVisible()) {
                QV_LOG_INFO(kLogContextTimeline, "Fetching data for {}", X(container->filename()));
                self->fetchDataForIFolder(container);
            }
        });
    });
}

void SyncManager::unsyncTenantIncludingExplicitlySyncedNodes(bool includingExplicitlySynced)
{
    assertMain();
    auto manager = tenantManager();
    auto record = tenantRecord();
    if (!manager || !record)
        return;
    QV_LOG_INFO(kLogContextTimeline, "Unsyncing tenant: {}", X(manager->name()));
    // Writes unsynced first and raises it to mixed only if content is still chosen. It runs twice:
    // with one folder chosen singly, the first pass gives mixed, and the second, after that folder
    // is released, gives unsynced.
    auto workOutStatus = [&record, &manager] {
        record->setSyncStatus(TenantSyncStatusUnsynced);
        auto dao = manager->dao();
        if (!record->hasNoSyncedContent(dao ? dao->moc() : nullptr))
            record->setSyncStatus(TenantSyncStatusMixed);
    };
    workOutStatus();
    saveGeneralStore();
    // Paths the drive has indexed may lead to content that is no longer chosen.
    if (auto drive = ServiceRegistry::shared().vfs())
        drive->resetPathIndex();
    if (includingExplicitlySynced) {
        if (auto store = dao()) {
            store->iFolder().unsyncAll();
            // Files kept offline on their own (made or saved on the drive) are released too:
            // while one stays chosen the tenant keeps every downloaded document.
            for (const auto& node : store->node().findSynced())
                node->setDesiredSyncStatus(DesiredSyncStatusUnsynced);
            store->save();
        }
        // The containers chosen one by one no longer keep the tenant mixed.
        workOutStatus();
        saveGeneralStore();
    }
    if (cloudViewEnabled())
        reloadFinder();
    else
        invalidateContainer(record->fullPath());
    // Needs the status worked out above, since it decides from the tenant record whether the data
    // can go.
    purgeTenantIfNeeded();
    refreshTenantPath(tenantID_);
    // Has to follow the purge, which is where files with unsent changes enter deferredFiles_.
    if (includingExplicitlySynced)
        tellKeptContent();
}

// Shows one notice for all files kept back. Nothing is shown when the list is empty or its files
// have left the store.
void SyncManager::tellKeptContent()
{
    auto store = dao();
    if (!store || deferredFiles_.empty())
        return;
    std::vector<std::string> names;
    for (const auto& id : deferredFiles_)
        if (auto file = store->file().objectWithID(id, true); file && !file->isDeleted())
            names.push_back("\"" + file->filename() + "\"");
    if (names.empty())
        return;
    // Sorted by name, because the set is ordered by object id and would list them in no useful
    // order.
    std::sort(names.begin(), names.end());
    std::string listed;
    // At most three names are spelled out. Five files a to e give "a", "b", "c" and 2 more stay; a
    // single file gives "a" stays.
    for (std::size_t i = 0; i < names.size() && i < 3; ++i)
        listed += (i == 0 ? "" : ", ") + names[i];
    if (names.size() > 3)
        listed += " and " + std::to_string(names.size() - 3) + " more";
    const std::string text = listed + (names.size() == 1 ? " stays" : " stay") +
                             " on this computer: changes to it have not reached the service yet.";
    QV_LOG_INFO(kLogContextTimeline, "Unsync all kept {} file(s) whose changes have not reached the service.", names.size());
    if (auto notices = ServiceRegistry::shared().uiNotificationManager())
        notices->show(text);
}

// MARK: - Containers

void SyncManager::syncCollection(const std::string& collectionID)
{
    assertMain();
    auto store = dao();
    auto collection = store ? store->collection().findByID(collectionID) : nullptr;
    QV_LOG_INFO(kLogContextTimeline, "Syncing collection: {}", X(collection ? collection->filename() : collectionID));
    if (!collection) {
        QV_LOG_WARN(kLogContextTimeline, "Collection {} is not in the store; nothing synced.", collectionID);
        return;
    }
    // Leaves before any status is written, so the collection is not recorded as chosen.
    if (collection->needsOptIn())
        return;
    collection->setDesiredSyncStatus(DesiredSyncStatusSynced);
    // Marked as syncing at once, also while the timeline is awaited, so the pending work shows in
    // the store.
    statusEffects().setCurrentSyncStatus(collection, CurrentSyncStatusSyncing);
    store->save();
    // One chosen collection makes an unsynced tenant mixed; a tenant already synced or mixed keeps
    // its status.
    if (auto record = tenantRecord(); record && !record->syncedOrMixed()) {
        record->setSyncStatus(TenantSyncStatusMixed);
        saveGeneralStore();
    }
    if (timelineInitialized()) {
        fetchDataForIFolder(collection);
        return;
    }
    QV_LOG_INFO(kLogContextTimeline, "Waiting for timeline initialization before syncing collection {}", X(collection->filename()));
    // Kept by id and not by record, because the store may change before the timeline is ready.
    // Choosing the same collection twice leaves one entry.
    waitingContainers_.insert(collectionID);
    startTimeline();
}

void SyncManager::unsyncCollection(const std::string& collectionID)
{
    assertMain();
    QV_LOG_INFO(kLogContextTimeline, "Unsync collection: {}", collectionID);
    auto store = dao();
    auto collection = store ? store->collection().findByID(collectionID) : nullptr;
    if (!collection)
        return;
    // The mark is saved only for a collection that is not explicitly synced; in either case the
    // views, the index and the tenant status below are brought up to date.
    if (!collection->explicitlySynced()) {
        collection->setMarkedForUnsync(true);
        store->save();
    }
    if (cloudViewEnabled())
        reloadFinder();
    else
        invalidateContainer(collection->fullPath());
    if (auto drive = ServiceRegistry::shared().vfs())
        drive->resetPathIndex();
    // Recalculated before the purge, which reads this status to decide whether the tenant's data
    // goes.
    if (auto record = tenantRecord()) {
        auto effects = statusEffects();
        record->recalculateSyncStatus(store->moc(), effects);
        saveGeneralStore();
    }
    // Reads the collection before the purge, which may release the store it belongs to.
    refreshTenantPath(collection->tenantID());
    purgeTenantIfNeeded();
}

// With markAsSynced false the choice is taken as recorded already and the fetch goes ahead;
// SyncInitial resumes folders this way. With true the choice is written first, and a folder that
// is complete is not fetched again.
void SyncManager::syncFolder(const std::string& folderID, bool markAsSynced)
{
    assertMain();
    auto store = dao();
    auto folder = store ? store->folder().findByID(folderID) : nullptr;
    if (!folder) {
        QV_LOG_WARN(kLogContextTimeline, "Folder {} is not in the store; nothing synced.", folderID);
        return;
    }
    // A choice whose fetch could not finish is no reason to refuse: asked again, it goes again.
    const bool unfinished = keepOfflineUnfinished(*folder);
    // Worked out before the marking below, which would make a newly chosen folder look synced and
    // refuse its first fetch.
    const bool alreadySynced = markAsSynced && folder->synced() && !unfinished;
    if (unfinished)
        QV_LOG_INFO(kLogContextTimeline, "Folder {} is fetched again: its content could not be fetched before.",
                    X(folder->filename()));
    QV_LOG_INFO(kLogContextTimeline, "Sync folder: {}", X(folder->filename()));
    // A folder that is synced without being explicitly chosen still gets its own mark here,
    // although the fetch is refused further down.
    if (markAsSynced && !folder->explicitlySynced()) {
        // Ancestors show that something below them is chosen. One that is explicitly synced or
        // mixed is left alone, so a full choice is not lowered to mixed.
        for (const auto& ancestor : folder->ancestors())
            if (!ancestor->explicitlySyncedOrMixed())
                ancestor->setDesiredSyncStatus(DesiredSyncStatusMixed);
        folder->setDesiredSyncStatus(DesiredSyncStatusSynced);
        store->save();
        if (auto record = tenantRecord(); record && !record->syncedOrMixed()) {
            record->setSyncStatus(TenantSyncStatusMixed);
            saveGeneralStore();
        }
    }
    if (alreadySynced) {
        QV_LOG_INFO(kLogContextTimeline, "Refusing to sync folder {} because it's already synced.", X(folder->filename()));
        return;
    }
    if (timelineInitialized()) {
        fetchDataForIFolder(folder);
        return;
    }
    QV_LOG_INFO(kLogContextTimeline, "Waiting for timeline initialization before syncing folder {}", X(folder->filename()));
    waitingContainers_.insert(folderID);
    startTimeline();
}

void SyncManager::unsyncFolder(const std::string& folderID)
{
    assertMain();
    QV_LOG_INFO(kLogContextTimeline, "Unsync folder: {}", folderID);
    if (auto drive = ServiceRegistry::shared().vfs())
        drive->resetPathIndex();
    auto store = dao();
    auto folder = store ? store->folder().findByID(folderID) : nullptr;
    if (!folder)
        return;
    // Copied before the purge below, after which the folder's store may be gone.
    const std::string fullPath = folder->fullPath();
    // The parent is refreshed, as it is the parent's listing in which the folder appears.
    if (auto workspace = ServiceRegistry::shared().workspace())
        workspace->refreshPath(std::filesystem::path(fullPath).parent_path().string());
    purgeTenantIfNeeded();
    if (cloudViewEnabled())
        reloadFinder();
    else
        invalidateContainer(fullPath);
}

// MARK: - Documents

void SyncManager::syncFile(const std::shared_ptr<DBFile>& file)
{
    assertMain();
    if (!file)
        return;
    auto document = file->document();
    if (!document) {
        QV_LOG_WARN(kLogContextTimeline, "Ignoring to sync file {} because it has no document.", X(file->filename()));
        return;
    }
    QV_LOG_INFO(kLogContextTimeline, "Syncing file: {}", X(file->filename()));
    auto effects = SyncStatusEffects::forTenant(tenantID_, ServiceRegistry::shared());
    // A document can be filed in several folders and then has one file for each. All of them are
    // marked, while the content is downloaded once for the document.
    for (const auto& appearance : document->files()) {
        effects.setDesiredSyncStatus(appearance, DesiredSyncStatusSynced);
        QV_LOG_INFO(kLogContextTimeline, "F({}) = SYNCED", X(appearance->relativePath()));
    }
    // Saved before the download is asked for, so the store already holds the choice when the
    // transfer starts.
    if (auto store = dao())
        store->save();
    if (auto transfers = ServiceRegistry::shared().fileTransferManager())
        transfers->download(document, true);
}

void SyncManager::unsyncFile(const std::shared_ptr<DBFile>& file)
{
    assertMain();
    if (!file)
        return;
    auto document = file->document();
    if (!document) {
        QV_LOG_WARN(kLogContextTimeline, "Ignoring to unsync file {} because it has no document.", X(file->filename()));
        return;
    }
    QV_LOG_INFO(kLogContextTimeline, "Unsyncing file: {}", X(file->filename()));
    const bool cloudView = cloudViewEnabled();
    auto drive = ServiceRegistry::shared().vfs();
    auto effects = statusEffects();
    // The choice is withdrawn for every appearance of the document, as they share one content.
    for (const auto& appearance : document->files()) {
        appearance->setDesiredSyncStatus(DesiredSyncStatusUnsynced);
        appearance->didCompleteUnsyncing(effects);
        if (cloudView && drive) {
            drive->resetPathIndex();
            drive->resetIndexForPath(appearance->relativePath());
            if (auto workspace = ServiceRegistry::shared().workspace())
                workspace->refreshPath(std::filesystem::path(file->fullPath()).parent_path().string());
        }
    }
    // The order matters: a document that is still chosen must not be noted for later removal, and
    // the second test does note it when changes are pending.
    if (document->hasSyncedFile() || deferredForPendingChanges(*file))
        return;
    if (!deleteFileData(file))
        return;
    // Without content on disk there is no version to claim. When the removal was refused above,
    // the version stays along with the content.
    document->setDiskVersion(std::nullopt);
    if (auto store = dao())
        store->save();
}

// MARK: - Fetching

void SyncManager::fetchDataForIFolder(const std::shared_ptr<DBIFolder>& container)
{
    assertMain();
    if (!container) {
        QV_LOG_ERROR(kLogContextTimeline, "ERROR: SyncManager.fetchDataForIFolder called with nil iFolder.");
        return;
    }
    QV_LOG_INFO(kLogContextTimeline, "fetchDataForIFolder: {}", X(container->filename()));
    const std::string id = container->entityID();
    // Noted before the request is made: the handlers for success and failure ignore roots that are
    // not in this set.
    fetchingFolders_.insert(id);
    // Clears the mark of an earlier failure, so that if this attempt fails too the user is told
    // again.
    markUnfinished(id, false);
    auto provider = DataProvider::forTenant(tenantID_);
    if (!provider)
        return;
    // Collections and folders are asked for through different calls, although both answer with
    // folders.
    auto request = std::dynamic_pointer_cast<DBCollection>(container) ? provider->retrieveFoldersForCollection(id, true)
                                                                       : provider->retrieveFoldersForParent(id, true);
    if (auto children = std::dynamic_pointer_cast<DPFolderChildren>(request)) {
        // The same id comes back in the notifications, which is how an answer is matched to the
        // container that started it.
        children->setRootRequestEntityID(id);
        // A busy minute of the service must not leave a chosen folder without its content.
        children->setRetriesTransientAnswers(true);
    }
}

// Requests started elsewhere send the same notification, so it counts only if its root is being
// fetched here. A tenant id is compared when present; a notification without one is accepted on
// the root alone.
void SyncManager::didFailFolders(const Notification& notification)
{
    auto root = stringValue(notification.userInfo, "rootRequestEntityID");
    if (!root || !fetchingFolders_.contains(*root))
        return;
    if (auto tenant = stringValue(notification.userInfo, "tenantID"); tenant && *tenant != tenantID_)
        return;
    // Erased first, so further failures under the same root are ignored until the container is
    // fetched again.
    fetchingFolders_.erase(*root);
    // Stays at its default when the notification carries no error, and the failure is handled all
    // the same.
    Error error;
    if (auto found = notification.userInfo.find("error"); found != notification.userInfo.end())
        if (const auto* given = std::get_if<Error>(&found->second))
            error = *given;
    fetchFailed(*root, error);
}

// Both ways to fail end here, the folder fetch and the document search. The mark it sets lets
// syncFolder() accept the folder again instead of refusing it as synced.
void SyncManager::fetchFailed(const std::string& containerID, const Error& error)
{
    assertMain();
    auto store = dao();
    auto container = store ? store->iFolder().findByID(containerID) : nullptr;
    const std::string name = container ? container->filename() : containerID;
    QV_LOG_WARN(kLogContextTimeline, "The content of {} could not be fetched: {}", X(name), ServiceFailure::cause(error));
    // Told once a failure: a container already unfinished was told before.
    if (!markUnfinished(containerID, true))
        return;
    if (auto notices = ServiceRegistry::shared().uiNotificationManager())
        notices->show(ServiceFailure::withReason("\"" + name + "\" could not be made available offline.", error) +
                      " Choose it again to try again.");
}

// Ancestors count too: a fetch that failed higher up may have left this folder without its
// content, even though it carries no mark.
bool SyncManager::keepOfflineUnfinished(const DBIFolder& folder) const
{
    if (folder.keepOfflineUnfinished())
        return true;
    for (const auto& ancestor : folder.ancestors())
        if (ancestor && ancestor->keepOfflineUnfinished())
            return true;
    return false;
}

// True only when the mark really changed. fetchFailed() relies on this to show one notice, and an
// unchanged mark costs no save.
bool SyncManager::markUnfinished(const std::string& containerID, bool unfinished)
{
    auto store = dao();
    auto container = store ? store->iFolder().findByID(containerID) : nullptr;
    if (!container || container->keepOfflineUnfinished() == unfinished)
        return false;
    container->setKeepOfflineUnfinished(unfinished);
    store->save();
    return true;
}

// Built from the marks in the store on each call, so it also holds failures saved by an earlier
// run.
std::set<std::string> SyncManager::unfinishedContainers() const
{
    std::set<std::string> found;
    if (auto store = dao())
        for (const auto& container : store->iFolder().findAll())
            if (container->keepOfflineUnfinished())
                found.insert(container->entityID());
    return found;
}

// One container can need several folder requests, each ending with its own notification. The
// document search must wait for the last of them, or it would start before all folders are known.
void SyncManager::didRetrieveFolders(const Notification& notification)
{
    auto root = stringValue(notification.userInfo, "rootRequestEntityID");
    if (!root || !fetchingFolders_.contains(*root))
        return;
    if (auto tenant = stringValue(notification.userInfo, "tenantID"); tenant && *tenant != tenantID_)
        return;
    if (auto provider = DataProvider::forTenant(tenantID_)) {
        for (const auto& operation : provider->getRestActions()) {
            auto children = std::dynamic_pointer_cast<DPFolderChildren>(operation);
            // Another request for the same root is still running; its own notification will come
            // through here again.
            if (children && !children->isFinished() && !children->isCancelled() && children->rootRequestEntityID() == root)
                return;
        }
    }
    // From here on, late notifications for this root are ignored and cannot start a second search.
    fetchingFolders_.erase(*root);
    auto store = dao();
    auto container = store ? store->iFolder().findByID(*root) : nullptr;
    if (!container) {
        QV_LOG_WARN(kLogContextTimeline, "Container {} left the store while its folders were fetched.", *root);
        return;
    }
    QV_LOG_INFO(kLogContextTimeline, "Folders fetching completed for {}", X(container->filename()));
    searchDocuments(container);
}

// Asks for the documents of the whole container in one search. Its answer is a list of ids, which
// didRetrieveDocuments() matches with records in the store.
void SyncManager::searchDocuments(const std::shared_ptr<DBIFolder>& container)
{
    auto provider = DataProvider::forTenant(tenantID_);
    if (!provider)
        return;
    const std::string id = container->entityID();
    const bool collection = std::dynamic_pointer_cast<DBCollection>(container) != nullptr;
    FilterParams filter;
    // The container's kind decides which filter is filled; the other keeps its default.
    if (collection)
        filter.filterCollections = FilterCollections({id}, true);
    else
        filter.filterFolder = FilterFolder(id, true);
    // Null if no request was made or it is of another type; the completions below exist only on
    // this type.
    auto search = std::dynamic_pointer_cast<DPDocuments>(provider->retrieveDocumentsWithFilter(filter));
    if (!search)
        return;
    search->setRetriesTransientAnswers(true);
    std::weak_ptr<SyncManager> weak = weak_from_this();
    // May arrive on another thread, so it is moved to the main thread that fetchFailed() asserts.
    search->setFailureCompletionBlock([weak, id](const std::optional<Error>& error) {
        onMain([weak, id, error] {
            if (auto self = weak.lock())
                self->fetchFailed(id, error.value_or(Error{}));
        });
    });
    // Called without a hop, so it has to be delivered on the main thread, which
    // didRetrieveDocuments() asserts.
    search->setDocumentsCompletion([weak, id, collection](std::vector<std::string> documentIDs) {
        if (auto self = weak.lock())
            self->didRetrieveDocuments(id, collection, std::move(documentIDs));
    });
}

void SyncManager::didRetrieveDocuments(const std::string& containerID, bool collection, std::vector<std::string> documentIDs)
{
    assertMain();
    auto& registry = ServiceRegistry::shared();
    // Folders and documents have both arrived, so the container no longer counts as unfinished,
    // even if downloads are still to come.
    markUnfinished(containerID, false);
    auto store = dao();
    if (!store)
        return;
    // Looks for the first listed document the store knows, refreshes the root folder it lies
    // under, and stops. Ids without a record are skipped.
    for (const auto& id : documentIDs) {
        auto first = store->document().findByID(id);
        if (!first)
            continue;
        auto files = first->files();
        auto top = files.empty() ? nullptr : files.front()->rootNode();
        if (auto workspace = registry.workspace(); workspace && top)
            workspace->refreshPath(top->fullPath());
        break;
    }
    auto container = collection ? std::static_pointer_cast<DBIFolder>(store->collection().findByID(containerID))
                                : std::static_pointer_cast<DBIFolder>(store->folder().findByID(containerID));
    // Comes before the test for an empty list: a container without documents queues no download
    // that could bring its status to synced.
    if (container) {
        auto effects = statusEffects();
        container->setSyncedStatusForEmptyContainers(effects);
        // Let go before the save, so this method does not keep the record in memory.
        container.reset();
        store->save();
    }
    if (documentIDs.empty())
        return;
    // One delay for the whole list: the transfer queue, not this loop, paces the downloads. A
    // store deleted meanwhile (the tenant withdrawn) ends the list, as it left its records.
    auto list = std::make_shared<DownloadList>();
    list->store = store;
    // Must come before the move on the next line, which leaves documentIDs without its content.
    list->repeat = repeatsIn(documentIDs);
    list->ids = std::move(documentIDs);
    mainQueue().after(kSyncDownloadSpacing, [list] { queueDownloads(list); });
}

// The timeline's end of processing is the moment for two kinds of postponed work: removals that
// waited for changes to be sent, and syncs that waited for the timeline. A notification without a
// tenant id is ignored.
void SyncManager::didFinishTimelineProcessing(const Notification& notification)
{
    if (stringValue(notification.userInfo, "tenantID") != tenantID_)
        return;
    retryDeferredRemovals();
    if (syncTenantAfterTimelineInitialization_) {
        // Cleared before continuing, so later rounds of the timeline do not start the tenant sync
        // again.
        syncTenantAfterTimelineInitialization_ = false;
        auto manager = tenantManager();
        QV_LOG_INFO(kLogContextTimeline, "Continuing syncing tenant: {}", X(manager ? manager->name() : tenantID_));
        continueSyncingTenant();
        // Containers still waiting stay in their set and are taken up at a later notification; the
        // tenant sync fetches the root containers anyway.
        return;
    }
    if (waitingContainers_.empty())
        return;
    // The set is emptied before the fetches start, so each container is taken up once. The clear()
    // is needed because a moved-from set may hold anything.
    auto waiting = std::move(waitingContainers_);
    waitingContainers_.clear();
    auto store = dao();
    for (const auto& id : waiting) {
        auto container = store ? store->iFolder().findByID(id) : nullptr;
        QV_LOG_INFO(kLogContextTimeline, "Continuing syncing iFolder: {}", X(container ? container->filename() : id));
        // A container that has left the store arrives as null, which the fetch logs and ignores.
        fetchDataForIFolder(container);
    }
}

// MARK: - Removing content

bool SyncManager::deferredForPendingChanges(const DBFile& file)
{
    auto document = file.document();
    if (!(document ? documentHasPendingChanges(*document) : fileHasPendingChanges(file)))
        return false;
    QV_LOG_INFO(kLogContextTimeline, "Keeping the content of {} until its changes reach the server.", X(file.filename()));
    deferredFiles_.insert(file.objectID());
    return true;
}

// Goes through the files kept back earlier and removes those whose changes are sent. What still
// cannot go is noted again, and once nothing is left the postponed deletion of the tenant's store
// is taken up.
void SyncManager::retryDeferredRemovals()
{
    if (!deferredFiles_.empty()) {
        auto store = dao();
        // Works on a copy because the loop adds to deferredFiles_, both here and through
        // deferredForPendingChanges().
        auto waiting = std::move(deferredFiles_);
        deferredFiles_.clear();
        std::size_t removed = 0;
        auto effects = statusEffects();
        for (const auto& id : waiting) {
            auto file = store ? store->file().objectWithID(id, true) : nullptr;
            // A file that has left the store drops out of the list for good.
            if (!file || file->isDeleted())
                continue;
            if (deferredForPendingChanges(*file))
                continue;
            auto document = file->document();
            // Chosen again meanwhile: the content stays.
            if (file->synced() || (document && document->hasSyncedFile()))
                continue;
            if (!ContentKeeper::of(ServiceRegistry::shared()).removeContentOf(*file, "no longer chosen, its changes sent")) {
                deferredFiles_.insert(id);  // the store stays while the keeper holds it
                continue;
            }
            // Reached only after the keeper removed the content, so version and status do not
            // claim a removal that was refused.
            if (document)
                document->setDiskVersion(std::nullopt);
            effects.setCurrentSyncStatus(file, CurrentSyncStatusUnsynced);
            ++removed;
        }
        if (removed > 0) {
            QV_LOG_INFO(kLogContextTimeline, "Removed the content of {} files whose changes reached the server.", removed);
            store->save();
        }
    }
    // All three conditions must hold: a purge was postponed, no file is waiting, and the drive
    // reports no change for the tenant. The flag is cleared first, as the purge may set it again.
    if (purgeDeferred_ && deferredFiles_.empty() && !tenantHasPendingChanges()) {
        purgeDeferred_ = false;
        purgeTenantIfNeeded();
    }
}

// Removes a tenant's downloads once nothing is chosen any more, and its store too unless the cloud
// view is on or changes are still unsent. A tenant with chosen content gets no more than a reload
// of the finder.
void SyncManager::purgeTenantIfNeeded()
{
    assertMain();
    auto record = tenantRecord();
    // The mirror is read, and opened, only for a tenant not synced as a whole.
    auto store = record && !record->synced() ? dao() : nullptr;
    if (record && record->hasNoSyncedContent(store ? store->moc() : nullptr)) {
        // Runs before the test below because it fills deferredFiles_ with the files that have to
        // stay.
        removeAllDownloadedData();
        // With the cloud view on, the store and the timeline stay, and only the downloaded content
        // goes.
        if (!cloudViewEnabled()) {
            if (tenantHasPendingChanges() || !deferredFiles_.empty()) {
                QV_LOG_INFO(kLogContextTimeline, "Keeping the store of tenant {} until its changes reach the server.",
                            X(record->name()));
                // retryDeferredRemovals() looks at this flag and purges again when the last change
                // is sent.
                purgeDeferred_ = true;
            } else {
                purgeDeferred_ = false;
                // Follows the removal of the content, which needs the store to find the files.
                deleteDatabase();
                auto manager = tenantManager();
                if (auto timeline = manager ? manager->timeline() : nullptr)
                    timeline->stopObserving();
            }
        }
    }
    reloadFinder();
}

// Resets the status of every node and deletes content document by document. Files with unsent
// changes stay on disk and are noted in deferredFiles_, which the caller reads to decide whether
// the store can go.
void SyncManager::removeAllDownloadedData()
{
    auto store = dao();
    if (!store)
        return;
    auto effects = statusEffects();
    // Nodes already unsynced are skipped, which spares the effects that a status change brings
    // with it.
    for (const auto& node : store->node().findAll())
        if (node->currentSyncStatus() != CurrentSyncStatusUnsynced)
            effects.setCurrentSyncStatus(node, CurrentSyncStatusUnsynced);
    std::set<std::string> cleared;
    for (const auto& file : store->file().findAll()) {
        auto document = file->document();
        // Content belongs to the document. If D is filed in two folders, the first file clears it
        // under key D and the second is skipped. A file without a document uses its own id.
        const std::string key = document ? document->entityID() : file->entityID();
        // The pending test comes last since it adds to deferredFiles_; files cleared or noted
        // before do not reach it.
        if (cleared.contains(key) || deferredFiles_.contains(file->objectID()) || deferredForPendingChanges(*file))
            continue;
        cleared.insert(key);
        if (!ContentKeeper::of(ServiceRegistry::shared()).removeContentOf(*file, "tenant's content no longer chosen")) {
            deferredFiles_.insert(file->objectID());  // the store stays while the keeper holds it
            // Skips the reset of the disk version, as the content is still there.
            continue;
        }
        if (document)
            document->setDiskVersion(std::nullopt);
    }
    store->save();
}

// Without a manager nobody can be told to release the store, so its files are left alone.
void SyncManager::deleteDatabase()
{
    auto manager = tenantManager();
    if (!manager)
        return;
    // Both contexts let go of the store before its files go.
    manager->releaseStore();
    DeleteUtil::deleteDatabaseForTenant(tenantID_);
}

// False means the content stays and the caller must keep the disk version. True means the removal
// was handed to a background queue or the file has no data directory; it does not mean the folder
// is already gone.
bool SyncManager::deleteFileData(const std::shared_ptr<DBFile>& file)
{
    // Called from another thread it logs and refuses, since the records may be read only on the
    // main thread.
    if (!isMainThread()) {
        QV_LOG_ERROR(kLogContextTimeline, "deleteFileData must be called on main queue");
        Logger::flush();
        return false;
    }
    if (!file)
        return false;
    // Judged here, where the records live; the mark is asked again where it is removed.
    if (ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(*file)) {
        QV_LOG_INFO(kLogContextTimeline, "Keeping the content of {}: it holds changes not yet sent.", X(file->filename()));
        return false;
    }
    // Status and save come before the removal, so the store stops promising content that is about
    // to go.
    statusEffects().setCurrentSyncStatus(file, CurrentSyncStatusUnsynced);
    if (auto store = dao())
        store->save();
    auto directory = file->dataDirectoryURL();
    if (!directory)
        return true;
    // The block takes a copy of the path and not the file, because the record must not be touched
    // on another thread.
    globalQueue().async([directory = *directory] { ContentKeeper::of(ServiceRegistry::shared()).removeFolder(directory, "no longer chosen"); });
    return true;
}

// Removes content by document id and can be called from any thread: records are judged on the main
// thread, folders are deleted on a background queue. An empty set does nothing.
void SyncManager::deleteDocumentsData(const std::set<std::string>& documentIDs)
{
    if (documentIDs.empty())
        return;
    // Content holding bytes the service has not got stays, with its disk version: judged here,
    // on the main thread, and by its mark again where it is removed.
    std::set<std::string> removable = documentIDs;
    // The block borrows local variables by reference and removable is read right after it, so this
    // call must not return before the block has run.
    runOnMain([this, &documentIDs, &removable] {
        auto store = dao();
        if (!store)
            return;
        std::vector<AttributeValue> ids;
        for (const auto& id : documentIDs)
            ids.push_back(AttributeValue{id});
        for (const auto& document : store->document().findAllByIDs(ids)) {
            if (ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(*document)) {
                QV_LOG_INFO(kLogContextTimeline, "Keeping the content of {}: it holds changes not yet sent.",
                            X(document->name()));
                removable.erase(document->entityID());
                continue;
            }
            document->setDiskVersion(std::nullopt);
        }
        store->save();
    });
    auto downloads = ServiceRegistry::shared().context()->downloadDirectoryURL();
    // The set is copied into the block, which runs after this method has returned.
    globalQueue().async([removable, downloads, count = documentIDs.size()] {
        for (const auto& id : removable) {
            // Only a plain name below the downloads folder is ever removed.
            if (!downloads || !PathUtil::isSafePathComponent(id))
                continue;
            ContentKeeper::of(ServiceRegistry::shared()).removeFolder(*downloads / id, "document data");
        }
        QV_LOG_INFO(kLogContextTimeline, "Deleted {} document-files.", count);
    });
}

// Observers go first, so that no notification starts a new fetch or purge while the data is being
// removed. The store itself is not deleted here.
void SyncManager::tearDown()
{
    NotificationCenter::defaultCenter().removeObserver(this);
    runOnMain([this] { removeAllDownloadedData(); });
}

}  // namespace quorvia
