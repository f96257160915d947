/*
 * Applies a folder's move on the server to the mirror. What the mirror knows of the folder and its
 * new container decides the path: with both known the parent is changed, otherwise the lacking one
 * is fetched for a second pass, the folder is created, or the entry ends. If the service says the
 * fetched item is out of view, the folder is detached, made a root when shared, or removed. Paths
 * are read before the parent changes, and the store is saved before the desktop refresh that
 * finishes the entry.
 */
#include "CoreLib/Timeline/THFolderMoved.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/OrphanedContent.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Timeline/TimelineMirror.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpTypes.h"
#include "Platform/Log.h"

namespace quorvia {

namespace {

void mark(const char* branch) { QV_LOG_INFO(kLogContextTimeline, "{}", branch); }

}  // namespace

// May run twice for one entry, so both records are looked up afresh each time; only
// folderWasNotSynced_ and retried_ carry over from the first pass.
void THFolderMoved::handleTimelineEntry()
{
    const auto folderID = detail("folder");
    const auto parentID = detail("parent");
    // With no parent given, the collection itself is the container: no parent and collection "c1"
    // makes containerID "c1".
    const auto containerID = TimelineEntryFields::parentIsNone(parentID) ? detail("collection") : parentID;
    auto tenantDao = dao();
    if (!tenantDao || !folderID || folderID->empty()) {
        QV_LOG_WARN(kLogContextTimeline, "Skipping folder-moved without a folder.");
        done();
        return;
    }
    auto folder = tenantDao->folder().findByID(*folderID);
    auto container = containerID ? tenantDao->iFolder().findByID(*containerID) : nullptr;
    // Tested before anything is touched, so an entry ended here leaves both the mirror and the
    // path index as they were.
    if (folder && keepsNameAndPlaceGivenOnTheDrive(*folder)) {
        done();
        return;
    }
    // The path index is rebuilt from the mirror on every move.
    if (auto drive = ServiceRegistry::shared().vfs())
        drive->resetPathIndex();

    if (folder && container) {
        mark("1");
        assignParent(container, folder);
        return;
    }
    if (folder) {
        mark("1");
        // A container this client has not fetched is fetched, kept offline or not: the folder
        // and what is not sent in it follow there. Only a container the service says is gone
        // or out of view takes it out of the person's view.
        if (containerID && !containerID->empty()) {
            mark("6");
            fetchContainerAndRetry(*containerID);
            return;
        }
        // Reached only without a usable container identifier, so there is nothing to fetch and no
        // new place to give the folder.
        mark("7");
        makeOrphan(folder);
        return;
    }
    if (!container) {
        mark("10");
        QV_LOG_INFO(kLogContextTimeline, "No folder and parent so ignoring folder-moved event.");
        done();
        return;
    }
    // Here the container is known and the folder is not. Under a synced container the folder
    // itself is fetched, despite the name of the method called, and the flag tells the second pass
    // that it is new here.
    if (container->synced()) {
        mark("8");
        folderWasNotSynced_ = true;
        fetchContainerAndRetry(*folderID);
        return;
    }
    // Under a container that is not synced, the entry's own details are enough to make the record,
    // without a fetch.
    mark("9");
    const auto name = detail("folder-name");
    if (!name) {
        QV_LOG_WARN(kLogContextTimeline, "Skipping folder-moved of an unknown folder without a name.");
        done();
        return;
    }
    createFolder(*folderID, *name, container);
}

void THFolderMoved::assignParent(const std::shared_ptr<DBIFolder>& container, const std::shared_ptr<DBFolder>& folder)
{
    // Both old paths must be read before setParent, since afterwards the folder's path leads
    // through the new container.
    const auto oldDirectory = PathUtil::stringByDeletingLastPathComponent(folder->fullPath());
    const auto oldRelativeDirectory = PathUtil::stringByDeletingLastPathComponent(folder->relativePath());
    mark("2");
    // The flag covers a folder fetched a moment ago: it may already read as synced, yet it still
    // has to go through syncFolder below.
    const bool wasNotSynced = !folder->synced() || folderWasNotSynced_;
    auto oldParent = folder->parent();
    folder->setParent(container);
    // Read again because the new parent can change the answer. Unsynced before and synced now
    // starts a sync; synced before and unsynced now settles the statuses below the folder; synced
    // both times only informs the two parents.
    const bool syncedNow = folder->synced();

    if (wasNotSynced) {
        mark("5");
        if (syncedNow) {
            mark("6");
            if (auto tenantManager = manager())
                if (auto sync = tenantManager->sync())
                    sync->syncFolder(folder->entityID(), false);
        }
    } else {
        mark("3");
        auto effects = statusEffects();
        if (!syncedNow) {
            mark("4");
            // Only subfolders whose desired status is 0 are set to 0; one with another desired
            // status keeps its current status despite the move.
            for (const auto& subfolder : folder->foldersRecursive()) {
                QV_LOG_INFO(kLogContextTimeline, "Querying: {}", X(subfolder->relativePath()));
                if (subfolder->desiredSyncStatus() == 0) {
                    QV_LOG_INFO(kLogContextTimeline, "css({}) = UNSYNCED", X(subfolder->relativePath()));
                    effects.setCurrentSyncStatus(subfolder, 0);
                }
            }
            QV_LOG_INFO(kLogContextTimeline, "Marking all folder files as synced.");
            // Every listed file gets desired status 1, but completion is reported only for those
            // whose current status is not already 2.
            for (const auto& file : folder->notAppleDoubleFilesRecursive()) {
                effects.setDesiredSyncStatus(file, 1);
                if (file->currentSyncStatus() != 2)
                    file->didCompleteSyncing(effects);
            }
        }
        // A folder that had no parent has no old side to inform.
        if (oldParent)
            oldParent->childBecameUnsynced(effects);
        container->childBecameSynced(effects);
    }
    // Saved in both cases, so that a restart finds the folder where the server has it.
    saveTenantStore();

    const auto newDirectory = PathUtil::stringByDeletingLastPathComponent(folder->fullPath());
    // Both the old and the new place are forgotten, as the folder has left one listing and joined
    // the other.
    TimelineMirror::forgetBelow(oldRelativeDirectory);
    TimelineMirror::forgetBelow(PathUtil::stringByDeletingLastPathComponent(folder->relativePath()));
    refreshThenFinish({oldDirectory, newDirectory});
}

void THFolderMoved::createFolder(const std::string& folderID, const std::string& name, const std::shared_ptr<DBIFolder>& container)
{
    auto tenantDao = dao();
    auto folder = tenantDao->folder().insertNew();
    folder->setEntityID(folderID);
    folder->setName(name);
    // The parent comes before the filename, because uniqueness is judged among the siblings found
    // there.
    folder->setParent(container);
    // The raw name becomes a safe drive name, unique among its siblings.
    folder->setFilename(folder->uniqueFilename(name));
    saveTenantStore();
    TimelineMirror::forgetBelow(container->relativePath());
    refreshThenFinish({container->fullPath()});
}

void THFolderMoved::fetchContainerAndRetry(const std::string& entityID)
{
    auto provider = dataProvider();
    auto fetch = provider ? provider->retrieveIFolder(entityID) : nullptr;
    if (!fetch) {
        done();
        return;
    }
    // The callbacks hold a shared pointer, which keeps this handler alive until the fetch has
    // answered.
    auto self = std::static_pointer_cast<THFolderMoved>(shared_from_this());
    fetch->setSuccessCompletionBlock([self](const std::optional<UserInfo>&) {
        QV_LOG_INFO(kLogContextTimeline, "fetchContainerAndRetry - 1");
        // An unknown container, for example, is fetched, retried_ becomes true and the entry is
        // handled again. If the container is still missing, that pass fetches once more, and the
        // second success stops here instead of looping.
        if (self->retried_) {
            QV_LOG_WARN(kLogContextTimeline, "Not handling folder-moved again: the fetched container is still missing.");
            self->done();
            return;
        }
        self->retried_ = true;
        self->handleTimelineEntry();
    });
    fetch->setFailureCompletionBlock([self](const std::optional<Error>& error) {
        QV_LOG_INFO(kLogContextTimeline, "fetchContainerAndRetry - 2");
        if (!saysOutOfView(error)) {
            // Not known to be gone: the mirror stays as it is until the service can be asked.
            self->handleAgainLater();
            return;
        }
        auto tenantDao = self->dao();
        auto folder = tenantDao ? tenantDao->folder().findByID(self->detail("folder")) : nullptr;
        // An unsynced folder is only detached; a synced one becomes a root if shared and is
        // removed otherwise. When the folder was never in the mirror, both checks fall through and
        // deleteFolder just ends the entry.
        if (folder && !folder->synced()) {
            self->makeOrphan(folder);
            return;
        }
        if (self->makeMovedFolderAsRootFolderIfItIsShared())
            return;
        QV_LOG_WARN(kLogContextTimeline, "Deleting synced folder because it's moved to unknown parent");
        self->deleteFolder();
    });
}

// True means the entry is finished, or will be by the refresh callback, so the caller must not
// finish it again. False means nothing was changed.
bool THFolderMoved::makeMovedFolderAsRootFolderIfItIsShared()
{
    QV_LOG_INFO(kLogContextTimeline, "makeMovedFolderAsRootFolderIfItIsShared");
    auto tenantDao = dao();
    auto folder = tenantDao ? tenantDao->folder().findByID(detail("folder")) : nullptr;
    if (!folder)
        return false;
    QV_LOG_INFO(kLogContextTimeline, "makeMovedFolderAsRootFolderIfItIsShared - 1");
    if (!folder->shared())
        return false;
    QV_LOG_INFO(kLogContextTimeline, "makeMovedFolderAsRootFolderIfItIsShared - 2");
    // Taken while the parent is still set, because the mirror has to forget the parent of the old
    // path.
    const auto oldRelativePath = folder->relativePath();
    folder->setParent(nullptr);
    folder->setRoot(true);
    tenantDao->folder().saveToPersistentStore();
    TimelineMirror::forgetParentOf(oldRelativePath);
    auto desktop = ServiceRegistry::shared().workspace();
    if (!desktop) {
        done();
        return true;
    }
    auto self = std::static_pointer_cast<THFolderMoved>(shared_from_this());
    desktop->refreshTenantPath(tenantID(), [self] { self->done(); });
    return true;
}

void THFolderMoved::makeOrphan(const std::shared_ptr<DBFolder>& folder)
{
    // It leaves the person's view with everything below it, as a removal by the service would:
    // bytes not yet sent in it are set aside where the person finds them, before it goes.
    auto self = std::static_pointer_cast<THFolderMoved>(shared_from_this());
    // Detaching waits for the removal to call back, so the folder keeps its parent and paths until
    // then.
    ServiceRemoval::remove({tenantID(), {}, {folder}, "moved on the service into a folder not on this drive"},
                           [self, folder] { self->orphan(folder); });
}

void THFolderMoved::orphan(const std::shared_ptr<DBFolder>& folder)
{
    // The parent's paths are kept in copies, as the folder can no longer lead to them once its
    // parent is cleared.
    auto parent = folder->parent();
    const auto parentDirectory = parent ? parent->fullPath() : std::string();
    const auto parentRelative = parent ? parent->relativePath() : std::string();
    folder->setParent(nullptr);
    folder->setDesiredSyncStatus(0);
    statusEffects().setCurrentSyncStatus(folder, 0);
    saveTenantStore();
    TimelineMirror::forgetBelow(parentRelative);
    // Without a parent directory there is nothing to refresh, so the entry is finished directly.
    if (parentDirectory.empty()) {
        QV_LOG_WARN(kLogContextTimeline, "THFolderMoved: makeOrphan - parentPath is nil for folder {}", X(folder->name()));
        done();
        return;
    }
    refreshThenFinish({parentDirectory});
}

void THFolderMoved::deleteFolder()
{
    auto tenantDao = dao();
    auto folder = tenantDao ? tenantDao->folder().findByID(detail("folder")) : nullptr;
    if (!folder) {
        done();
        return;
    }
    // Out of the person's view: it leaves as the service's removal, which keeps unsent bytes.
    auto self = std::static_pointer_cast<THFolderMoved>(shared_from_this());
    ServiceRemoval::remove({tenantID(), {folder}, {}, "moved out of view on the service"}, [self] {
        // Runs once the removal has called back, and before done(), so the cleanup belongs to this
        // entry.
        removeOrphanedContent(ServiceRegistry::shared());
        self->done();
    });
}

}  // namespace quorvia
