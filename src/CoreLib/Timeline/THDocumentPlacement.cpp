/*
 * Applies entries that file a document into a folder, move it between folders, or take it out of a
 * folder or a collection. A handler first finds the document's file record and its containers,
 * then picks one of two routes: if both ends are visible, the move is echoed through the drive;
 * otherwise the record is given its new parent directly and the affected paths are refreshed.
 * Unknown documents or folders may be fetched, and handledAgain_ keeps a handler from fetching a
 * folder again after its second pass. Files that leave the drive go through ServiceRemoval, which
 * keeps unsent bytes.
 */
#include "CoreLib/Timeline/THDocumentHandlers.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Timeline/TimelineMirror.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"

namespace quorvia {

namespace {

// Marks name branches, not steps, so their order in the log is not numeric: a known document
// without a placement, filed into a known folder, logs 1, 2, 12, 13.
void mark(const char* branch) { QV_LOG_INFO(kLogContextTimeline, "{}", branch); }

// Looks at direct parents only, so a file in a subfolder of the folder does not count. A missing
// document or folder ID gives false, and handling goes on.
bool hasFileInFolder(const std::shared_ptr<DBDocument>& document, const std::optional<std::string>& folderID)
{
    if (!document || !folderID)
        return false;
    for (const auto& file : document->files())
        if (auto parent = file ? file->parent() : nullptr; parent && parent->entityID() == *folderID)
            return true;
    return false;
}

// Gives null for a null node and also when the root is not a DBIFolder, so the result has to be
// checked before use.
std::shared_ptr<DBIFolder> topContainerOf(const std::shared_ptr<DBNode>& node)
{
    return node ? std::dynamic_pointer_cast<DBIFolder>(node->rootNode()) : nullptr;
}

// The name a file moved through the drive takes in a container: unique there, and a placeholder
// only when it is one now (the drive never turns one into the other by a move; a download
// after the move does).
std::string driveMoveName(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBIFolder>& container)
{
    // The extension is stripped before it is put back, so a placeholder whose unique name already
    // carries it does not get it twice, and a downloaded file ends up without it.
    auto name = PathUtil::stringByDeletingCloudExtension(file->uniqueFilenameInContainer(container));
    return PathUtil::hasCloudExtension(file->filename()) ? PathUtil::stringByAppendingCloudExtension(name) : name;
}

}  // namespace

// MARK: - Added to folder

void THDocumentAddedToFolder::handleTimelineEntry()
{
    // Three facts decide the outcome: whether the document is known, whether it has a file in the
    // collection, and whether the target folder is known. The sync states of file and folder then
    // settle what has to be fetched or downloaded.
    auto tenantDao = dao();
    if (!tenantDao) {
        done();
        return;
    }
    const auto folderID = detail("folder");
    const auto id = documentID();
    auto document = tenantDao->document().findByID(id);
    if (hasFileInFolder(document, folderID)) {
        QV_LOG_INFO(kLogContextTimeline, "Skipping document-added-to-folder because document is already in proper folder");
        done();
        return;
    }
    auto target = tenantDao->folder().findByID(folderID);
    auto collection = tenantDao->collection().findByID(detail("collection"));
    // Null for an unknown document, an unknown collection or a document with no placement there.
    // An unknown collection is therefore handled below like a missing placement.
    auto file = document && collection ? document->fileForRootNode(collection) : nullptr;
    mark("1");
    // Tested before any record changes, so a file this holds for keeps its present name and
    // parent.
    if (file && keepsNameAndPlaceGivenOnTheDrive(*file)) {
        done();
        return;
    }

    // With the document unknown, only a known target is reason enough to fetch it; when both are
    // missing, the log shows 1, 18 and nothing changes.
    if (!document) {
        if (!target) {
            mark("18");
            QV_LOG_INFO(kLogContextTimeline, "Ignoring document-added-to-folder since both document and targetFolder don't exist.");
            done();
            return;
        }
        mark("17");
        retrieveMetadataFor(id);
        return;
    }
    mark("2");
    if (!file) {
        mark("12");
        if (target) {
            mark("13");
            createFile(document, target);
            return;
        }
        mark("14");
        // With neither a placement nor the folder at hand, the folder is fetched only for a
        // document whose content is on disk. For others the entry is dropped.
        if (document->hasDownloadedContent()) {
            mark("15");
            fetchFolderAndHandleAgain(folderID.value_or(""), true);
            return;
        }
        mark("16");
        QV_LOG_INFO(kLogContextTimeline, "Ignoring document-added-to-folder since targetFolder doesn't exist and document is not synced.");
        done();
        return;
    }
    mark("3");
    if (!target) {
        mark("9");
        // A synced file is not dropped just because its folder is unknown. The folder is fetched,
        // and if it is still missing on the second pass, the entry ends with the file where it
        // was. An unsynced file leaves the drive.
        if (file->synced()) {
            mark("10");
            fetchFolderAndHandleAgain(folderID.value_or(""), false);
            return;
        }
        mark("11");
        dropFile(file);
        return;
    }
    mark("4");
    if (file->synced()) {
        mark("5");
        move(file, target);
        return;
    }
    mark("6");
    // An unsynced file entering a synced folder has to become available offline. The download is
    // requested for the document and not awaited; the move follows either way.
    if (target->synced()) {
        mark("7");
        if (auto transfers = ServiceRegistry::shared().fileTransferManager())
            transfers->download(document, true);
    } else {
        mark("8");
    }
    move(file, target);
}

// Finishes as soon as the metadata has arrived, without a second pass over the entry. The handler
// for moves between folders does not even wait for its fetch.
void THDocumentAddedToFolder::retrieveMetadataFor(const std::string& documentID)
{
    QV_LOG_INFO(kLogContextTimeline, "THDocumentAddedToFolder: no file, so fetching complete document metadata.");
    auto self = std::static_pointer_cast<THDocumentAddedToFolder>(shared_from_this());
    fetchDocumentThen(documentID, [self] { self->done(); });
}

void THDocumentAddedToFolder::fetchFolderAndHandleAgain(const std::string& folderID, bool logAgain)
{
    auto provider = dataProvider();
    // A second pass that still lacks the folder ends here rather than fetching without end.
    auto fetch = provider && !handledAgain_ && !folderID.empty() ? provider->retrieveFolder(folderID) : nullptr;
    // There is nothing to wait for without a provider, on the second pass, with an empty folder
    // ID, or when no fetch came back. A fetch already finished counts the same, because blocks set
    // on it now might not be called and the entry would stay open.
    if (!fetch || fetch->isFinished()) {
        done();
        return;
    }
    // The strong pointer keeps the handler alive until one of the two blocks has run.
    auto self = std::static_pointer_cast<THDocumentAddedToFolder>(shared_from_this());
    fetch->setSuccessCompletionBlock([self, logAgain](const std::optional<UserInfo>& info) {
        if (logAgain)
            QV_LOG_INFO(kLogContextTimeline, "Handling again with {}!", X(info ? stringValue(*info, "folderID").value_or("") : ""));
        // Set before the second pass, because that pass reads it to decide whether it may fetch
        // again.
        self->handledAgain_ = true;
        self->handleTimelineEntry();
    });
    // A failed fetch (a 404 included) ends without handling the entry again.
    fetch->setFailureCompletionBlock([self](const std::optional<Error>&) { self->done(); });
}

// Needs a document without a file in this collection. The record is built directly, with no drive
// move, as there is no old place to move from.
void THDocumentAddedToFolder::createFile(const std::shared_ptr<DBDocument>& document, const std::shared_ptr<DBFolder>& folder)
{
    auto tenantDao = dao();
    // Read before the new record exists, which could otherwise count itself as a synced file when
    // the folder is synced.
    const bool hadSyncedFile = document->hasSyncedFile();
    auto file = tenantDao->file().insertNew();
    file->setEntityID(makeUuid());
    file->setParent(folder);
    file->setDocument(document);
    file->setFilename(file->uniqueFilename(StringUtil::normalize(document->name())));
    // Only a mismatch needs work. A synced folder with no synced file yet calls for a download; a
    // synced file elsewhere with an unsynced folder makes this placement synced in its own right.
    // If both agree, the status is left alone.
    if (!hadSyncedFile && folder->synced()) {
        if (auto transfers = ServiceRegistry::shared().fileTransferManager())
            transfers->download(document, true);
    } else if (hadSyncedFile && !folder->synced()) {
        auto effects = statusEffects();
        effects.setDesiredSyncStatus(file, DesiredSyncStatusSynced);
        file->didCompleteSyncing(effects);
    }
    // A placement without content shows as a placeholder, named as the drive names them.
    if (file->shouldAddCloudExtension())
        file->setFilename(PathUtil::stringByAppendingCloudExtension(file->filename()));
    // One save covers the record, its status and its final name, so it has to stay after the
    // extension is decided.
    saveTenantStore();
    TimelineMirror::forgetBelow(folder->relativePath());
    if (auto desktop = ServiceRegistry::shared().workspace())
        desktop->refreshPath(folder->fullPath());
    done();
}

void THDocumentAddedToFolder::dropFile(const std::shared_ptr<DBFile>& file)
{
    // Both paths are worked out before the removal, since the file may no longer have a place to
    // derive them from when the completion runs.
    const auto directory = PathUtil::stringByDeletingLastPathComponent(file->fullPath());
    const auto relativeDirectory = PathUtil::stringByDeletingLastPathComponent(file->relativePath());
    // Into a folder this client does not hold: it leaves as the service's removal, so that bytes
    // not yet sent stay where the person left them and go up as a new document.
    auto self = std::static_pointer_cast<THDocumentAddedToFolder>(shared_from_this());
    ServiceRemoval::remove({tenantID(), {file}, {}, "moved on the service into a folder not on this drive"},
                           [self, directory, relativeDirectory] {
                               if (auto desktop = ServiceRegistry::shared().workspace())
                                   desktop->refreshPath(directory);
                               TimelineMirror::forgetBelow(relativeDirectory);
                               self->done();
                           });
}

// Goes through the drive only if file and folder are both visible there; otherwise the drive has
// no move to make and the record is changed directly.
void THDocumentAddedToFolder::move(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBFolder>& folder)
{
    if (file->visible() && folder->visible()) {
        moveViaFuse(file, folder, driveMoveName(file, folder));
        return;
    }
    // The name is made unique against the new folder before the file becomes its child, so the
    // file does not collide with itself.
    file->setFilename(file->uniqueFilenameInContainer(folder));
    saveTenantStore();
    setParent(folder, file);
}

void THDocumentAddedToFolder::moveViaFuse(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBFolder>& folder,
                                          const std::string& filename)
{
    // The drive's move handler takes the new name from the destination.
    echo({{file, DriveEcho::Operation::Move, file->fullPath(), folder->fullPath() + "/" + filename, {}, {}}},
         "Error moving document to folder: ");
}

// Expects the name to be settled already, as move() does. It changes the parent, carries the
// offline state over and finishes the entry.
void THDocumentAddedToFolder::setParent(const std::shared_ptr<DBFolder>& folder, const std::shared_ptr<DBFile>& file)
{
    // Path and sync state both depend on the parent, so they are read before it changes.
    const auto oldRelativePath = file->relativePath();
    const bool wasSynced = file->synced();
    file->setParent(folder);
    // A file that was synced gets the desired status itself, so that it stays offline even if the
    // new folder is not synced. A file that was not synced keeps its status untouched.
    if (wasSynced) {
        auto effects = statusEffects();
        effects.setDesiredSyncStatus(file, DesiredSyncStatusSynced);
        file->didCompleteSyncing(effects);
    }
    saveTenantStore();
    // Both ends are forgotten: the old place, through the path saved above, and the new folder.
    TimelineMirror::forgetParentOf(oldRelativePath);
    TimelineMirror::forgetBelow(folder->relativePath());
    auto collection = topContainerOf(folder);
    refreshThenFinish({collection ? collection->fullPath() : std::string(), folder->fullPath()});
}

// MARK: - Moved to folder

void THDocumentMovedToFolder::handleTimelineEntry()
{
    auto tenantDao = dao();
    if (!tenantDao) {
        done();
        return;
    }
    const auto sourceFolderID = detail("source-folder");
    const auto targetFolderID = detail("target-folder");
    const auto id = documentID();
    auto document = tenantDao->document().findByID(id);
    if (hasFileInFolder(document, targetFolderID)) {
        QV_LOG_INFO(kLogContextTimeline, "Skipping document-moved-to-folder because document is already in target folder");
        done();
        return;
    }
    auto collection = tenantDao->collection().findByID(detail("collection"));
    auto sourceFolder = tenantDao->folder().findByID(sourceFolderID);
    auto targetFolder = tenantDao->folder().findByID(targetFolderID);

    // Finds the file and the folder it really lies in. The named source folder is tried first, or
    // the collection's top level if that folder is unknown. Failing both, any placement in the
    // collection will do: if the entry says folder A but the file lies in B, source becomes B.
    std::shared_ptr<DBFile> file;
    std::shared_ptr<DBIFolder> source;
    if (document && sourceFolder) {
        file = document->fileOfParent(sourceFolder);
        source = sourceFolder;
    } else if (document && collection) {
        // The mirror lacks the source folder: the file lies directly in the collection, and
        // there is no source folder to show it in.
        file = document->fileOfParent(collection);
    }
    if (!file && document && collection) {
        file = document->fileForRootNode(collection);
        source = file ? file->parent() : nullptr;
    }
    mark("1");
    // Checked before either route is chosen, so that neither the drive nor the record is touched
    // for such a file.
    if (file && keepsNameAndPlaceGivenOnTheDrive(*file)) {
        done();
        return;
    }

    // Past this point a known target folder implies a file, which is why the branch below uses
    // file without a check.
    if (!file && targetFolder) {
        mark("2");
        retrieveMetadataFor(id);
        return;
    }
    mark("3");
    if (targetFolder) {
        const auto sourcePath = source ? source->fullPath() : std::string();
        const auto targetPath = targetFolder->fullPath();
        // source is null for a file found directly in the collection by the first lookup, so that
        // case takes the record route even if everything is visible.
        if (source && source->visible() && targetFolder->visible()) {
            mark("10");
            moveViaFuse(file, targetFolder, sourcePath, targetPath);
        } else {
            mark("11");
            updateSyncStatusOf(file, targetFolder, sourcePath, targetPath);
        }
        return;
    }
    mark("4");
    // Neither a file nor a target folder is known, so there is nothing to move or take away.
    if (!file) {
        mark("9");
        done();
        return;
    }
    mark("5");
    // The target is a folder this client has not fetched: it is fetched, so that the file (and
    // an edit of it not sent yet) follows there. Only a folder the service says is gone or not
    // the person's to see takes the file out of view; a failure to ask waits and asks again.
    auto provider = dataProvider();
    auto fetch = provider && !handledAgain_ && targetFolderID ? provider->retrieveFolder(*targetFolderID) : nullptr;
    // The second pass also arrives here, as handledAgain_ suppresses the fetch: a folder still
    // missing then means the file leaves view.
    if (!fetch || fetch->isFinished()) {
        leaveView(file, source);
        return;
    }
    // Held weakly, so the pending fetch does not keep the handler alive; if the handler has gone
    // by then, the blocks do nothing.
    std::weak_ptr<THDocumentMovedToFolder> weak = std::static_pointer_cast<THDocumentMovedToFolder>(shared_from_this());
    fetch->setSuccessCompletionBlock([weak](const std::optional<UserInfo>&) {
        if (auto self = weak.lock()) {
            mark("7");
            self->handledAgain_ = true;
            self->handleTimelineEntry();
        }
    });
    fetch->setFailureCompletionBlock([weak](const std::optional<Error>& error) {
        auto self = weak.lock();
        if (!self)
            return;
        // handledAgain_ is left unset here, so a later pass on this handler may still ask for the
        // folder.
        if (!saysOutOfView(error)) {
            self->handleAgainLater();
            return;
        }
        // The flag steers the second pass past the fetch into leaveView(): an unsynced file then
        // logs 1, 3, 4, 5, 8 and is removed, while a synced one stays.
        self->handledAgain_ = true;
        self->handleTimelineEntry();
    });
}

void THDocumentMovedToFolder::leaveView(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBIFolder>& source)
{
    if (!file->synced()) {
        mark("8");
        // The file's own parent stands in when no source folder was found, so the removal still
        // has a place to refresh.
        deleteFile(file, source ? source : file->parent());
        return;
    }
    done();
}

void THDocumentMovedToFolder::retrieveMetadataFor(const std::string& documentID)
{
    QV_LOG_INFO(kLogContextTimeline, "THDocumentMovedToFolder: file is nil, fetching document metadata.");
    // Not awaited: the fetch files the document in its containers on its own.
    if (auto provider = dataProvider())
        provider->retrieveMetadataForDocument(documentID);
    done();
}

void THDocumentMovedToFolder::moveViaFuse(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBFolder>& target,
                                          const std::string& sourcePath, const std::string& targetPath)
{
    // The drive never replaces on a server's move: a name the target already holds would refuse
    // the move and leave the drive behind the service. The drive's move handler takes the
    // unique name from the destination.
    echo({{file, DriveEcho::Operation::Move, sourcePath + "/" + file->filename(),
           targetPath + "/" + driveMoveName(file, target), {}, {}}},
         "Error moving document to folder: ");
}

// The route for moves in which one end is not visible: the record is renamed and moved directly,
// and the sync state of file and old parent is brought in line.
void THDocumentMovedToFolder::updateSyncStatusOf(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBFolder>& target,
                                                 const std::string& sourcePath, const std::string& targetPath)
{
    QV_LOG_INFO(kLogContextTimeline, "updateSyncStatusOf {}", X(file->filename()));
    // State, parent and path are read before the move, because they describe the place the file is
    // leaving.
    const bool wasSynced = file->synced();
    auto oldParent = file->parent();
    const auto oldRelativePath = file->relativePath();
    // A name the target holds is never shared: the file takes a unique one, as on the drive.
    file->setFilename(driveMoveName(file, target));
    file->setParent(target);
    if (wasSynced) {
        // These marks restart at 1 within this method, so a synced file moved into an unsynced
        // folder logs 1, 3, 11, 1, 2.
        mark("1");
        // A synced or mixed target needs no status set on the file. Only under a target that is
        // neither would the file lose its offline state without one of its own.
        if (!target->syncedOrMixed()) {
            mark("2");
            statusEffects().setDesiredSyncStatus(file, DesiredSyncStatusSynced);
        }
        auto effects = statusEffects();
        file->didCompleteSyncing(effects);
        // The old parent has lost a synced child and has to work out its own state again. This
        // comes after setParent(), so the file no longer counts among its children.
        if (oldParent)
            oldParent->childBecameUnsynced(effects);
    }
    saveTenantStore();
    TimelineMirror::forgetParentOf(oldRelativePath);
    TimelineMirror::forgetBelow(target->relativePath());
    // sourcePath is empty when the handler found no source folder.
    refreshThenFinish({sourcePath, targetPath});
}

void THDocumentMovedToFolder::deleteFile(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBIFolder>& sourceFolder)
{
    // The paths are copied now because the completion runs after the removal; a null folder gives
    // empty ones.
    const auto sourceRelative = sourceFolder ? sourceFolder->relativePath() : std::string();
    const auto sourcePath = sourceFolder ? sourceFolder->fullPath() : std::string();
    // Out of view on the service: bytes not yet sent stay where the person left them.
    auto self = std::static_pointer_cast<THDocumentMovedToFolder>(shared_from_this());
    ServiceRemoval::remove({tenantID(), {file}, {}, "moved on the service into a folder not on this drive"},
                           [self, sourceRelative, sourcePath] {
                               TimelineMirror::forgetBelow(sourceRelative);
                               self->refreshThenFinish({sourcePath});
                           });
}

// MARK: - Removed from folder

void THDocumentRemovedFromFolder::handleTimelineEntry()
{
    auto tenantDao = dao();
    if (!tenantDao) {
        done();
        return;
    }
    const auto folderID = detail("folder");
    auto document = tenantDao->document().findByID(documentID());
    auto collection = std::static_pointer_cast<DBIFolder>(tenantDao->collection().findByID(detail("collection")));
    auto folder = tenantDao->folder().findByID(folderID);
    // The lookup starts from the folder and falls back to the collection if the folder is unknown.
    std::shared_ptr<DBIFolder> container = folder;
    if (!container)
        container = collection;
    auto file = document && container ? document->fileOfParent(container) : nullptr;
    auto parent = file ? file->parent() : nullptr;
    // The file must lie directly in the folder the entry names. This also covers the fallback: a
    // file found at the collection's top level has the collection as its parent, whose ID does not
    // match the folder's, and the entry is skipped.
    if (!parent || !folderID || parent->entityID() != *folderID) {
        QV_LOG_INFO(kLogContextTimeline, "Skipping document-removed-from-folder because document is already not in source folder");
        done();
        return;
    }
    if (keepsNameAndPlaceGivenOnTheDrive(*file)) {
        done();
        return;
    }
    // If the collection was not found by its ID, the folder's own root serves as the destination;
    // without either, the entry ends with the file in place.
    if (!collection)
        collection = topContainerOf(folder);
    if (!collection) {
        done();
        return;
    }

    if (file->visible() && collection->visible()) {
        // Into the collection's own folder on the drive (its display name can differ from it),
        // under a name unique there, which the drive's move handler takes from the destination.
        const auto destination = collection->fullPath() + "/" + driveMoveName(file, collection);
        echo({{file, DriveEcho::Operation::Move, file->fullPath(), destination, {}, {}}}, "Error moving document to collection root: ");
        return;
    }
    // The old path is read, and its parent forgotten, before setParent(), since both paths are
    // derived from the current parent.
    const auto path = file->fullPath();
    TimelineMirror::forgetParentOf(file->relativePath());
    file->setParent(collection);
    saveTenantStore();
    TimelineMirror::forgetBelow(collection->relativePath());
    refreshThenFinish({path});
}

// MARK: - Removed from collection

void THDocumentRemovedFromCollection::handleTimelineEntry()
{
    auto tenantDao = dao();
    auto collection = tenantDao ? tenantDao->collection().findByID(detail("collection")) : nullptr;
    auto document = tenantDao ? tenantDao->document().findByID(documentID()) : nullptr;
    // Null if the DAO, the collection, the document or the placement is missing, so one check
    // covers all four.
    auto file = document && collection ? document->fileForRootNode(collection) : nullptr;
    if (!file) {
        QV_LOG_INFO(kLogContextTimeline, "Ignoring document-removed-from-collection because document is not in a collection.");
        done();
        return;
    }
    auto drive = ServiceRegistry::shared().vfs();
    // A delete request the drive holds for this very file means its record can go at once.
    // Otherwise it leaves through ServiceRemoval, which deals with unsent bytes.
    if (drive && drive->hasDeleteRequestForEntity(file->entityID())) {
        QV_LOG_INFO(kLogContextTimeline, "Deleting file {} from DB.", X(file->filename()));
        // Read before deleteObject(), while the file still has its place in the tree.
        const auto relativePath = file->relativePath();
        tenantDao->file().deleteObject(file, true);
        TimelineMirror::forgetParentOf(relativePath);
        // The downloaded data belongs to the document and not to one placement. If it is still
        // visible in a second collection, the data stays; it goes with the last visible file.
        if (!document->hasVisibleFile())
            if (auto tenantManager = manager())
                if (auto sync = tenantManager->sync())
                    sync->deleteDocumentsData({document->entityID()});
        done();
        return;
    }
    // The entry is finished by the removal's completion, and the captured pointer keeps the
    // handler alive until then.
    auto self = std::static_pointer_cast<THDocumentRemovedFromCollection>(shared_from_this());
    ServiceRemoval::remove({tenantID(), {file}, {}, "removed from its collection on the service"}, [self] { self->done(); });
}

}  // namespace quorvia
