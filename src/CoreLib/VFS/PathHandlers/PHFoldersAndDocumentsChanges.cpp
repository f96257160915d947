// Folder creation, renames and removals below collections.
#include "CoreLib/VFS/PathHandlers/PHFoldersAndDocuments.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/ConflictCopiesService.h"
#include "CoreLib/Base/Services/ConflictManagerService.h"
#include "CoreLib/Base/Services/FileTransferService.h"
#include "CoreLib/Base/Services/FinderService.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/NodeDao.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/UnsentContentMark.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderErase.h"
#include "CoreLib/VFS/Commands/VCFolderMove.h"
#include "CoreLib/VFS/Commands/VCFolderRename.h"
#include "CoreLib/VFS/DBPathHelper.h"
#include "CoreLib/VFS/DispatchService/VFSDeleteDispatchService.h"
#include "CoreLib/VFS/PathHandlers/Util/NodeChanges.h"
#include "CoreLib/VFS/VFS.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"

#include <cerrno>

namespace quorvia {

namespace {

// The registry may hold no finder service; then nothing is told and the change in the mirror
// stands by itself. Called once the mirror is saved and the index reset, so the finder reads the
// new name.
void updateNodeInFinder(const std::shared_ptr<DBNode>& node)
{
    if (auto finder = ServiceRegistry::shared().finder())
        finder->updateNode(node);
}

// For removals, where the changed node is deleted or hidden and there is no single node left to
// hand to updateNode.
void reloadFinder()
{
    if (auto finder = ServiceRegistry::shared().finder())
        finder->reloadData();
}

}  // namespace

// MARK: - Folder creation

// The folder made in the mirror and its creation queued; a refusal's code, or 0.
int PHFoldersAndDocuments::createDirectoryOnMain(const UserFileSystemCall& call, const std::string& path)
{
    int refusal = 0;
    auto& paths = vfs_.pathHelper();
    auto tenantID = paths.tenantIDFromPath(path);
    auto dao = paths.daoForPath(path);
    // Checked before the lookup below, which dereferences dao. A path that belongs to no tenant is
    // answered as one that does not exist.
    if (!tenantID || !dao) {
        return ENOENT;
    }
    // Also a folder whose removal is still pending: creating it again withdraws that.
    auto existing = std::dynamic_pointer_cast<DBFolder>(NodeDao::evenDeletedFindByPath(path, dao->folder()));
    // The flag counts only with a folder behind it: for a path with no record the second argument
    // is false. The Echo branch below dereferences existing without a test, so it depends on Echo
    // being answered only for a flagged folder.
    const Change change = changeOf(call, existing && existing->timelineCreated());
    if (change == Change::Refused)
        return EBUSY;
    if (change == Change::Echo) {
        // The folder is already in the mirror, so no record is made and no command queued. The
        // flag is used up here; left set, a later creation by the user would be passed to changeOf
        // as another echo.
        existing->setTimelineCreated(false);
        dao->save();
        paths.resetIndexForPath(path);
        return refusal;
    }
    // No second record is made for a path that has one. With a pending delete request the folder
    // comes back as it was, under its old entity ID; with no request to withdraw, the creation is
    // refused with EACCES. The index is reset either way.
    if (existing) {
        if (!vfs_.dispatchService().removeDeleteRequestWithEntityID(existing->entityID()))
            refusal = EACCES;
        paths.resetIndex();
        return refusal;
    }
    auto parent = paths.iFolderFromPath(PathUtil::stringByDeletingLastPathComponent(path));
    if (!parent) {
        QV_LOG_ERROR(kLogContextVFS, "No parent for path: {}. Check if THFolderMoved occured.", X(path));
        return ENOENT;
    }
    auto name = PathUtil::lastPathComponent(path);
    auto folder = dao->folder().insertNew();
    // Nothing has been sent yet, so the folder gets a local identity: kNew followed by a fresh
    // UUID. Two folders created in a row with the same name therefore still differ.
    folder->setEntityID(std::string(kNew) + makeUuid());
    folder->setName(name);
    folder->setFilename(name);
    // A folder made just now has no contents elsewhere, so there is no listing to fetch for it.
    folder->setChildrenFetched(true);
    folder->setDateCreated(Date::now());
    folder->setParent(parent);
    // Below a parent that is not synced, the new folder has to be given the wish to be synced
    // itself; below a synced one nothing is set.
    if (!parent->synced())
        NodeChanges::statusEffects(folder->tenantID()).setDesiredSyncStatus(folder, DesiredSyncStatusSynced);
    // Saved and indexed before the command is queued: the command names the folder by its object
    // ID and path, and both must lead to a stored record when it is worked.
    dao->save();
    paths.resetIndexForPath(path);
    bool parentIsFolder = dynamic_cast<DBFolder*>(parent.get()) != nullptr;
    // The parent goes along by entity ID, with a flag that is false when it is a DBIFolder of
    // another kind than DBFolder.
    vfs_.commandQueue().addCommand(std::make_shared<VCFolderCreate>(*tenantID, folder->objectID(), name,
                                                                    parentIsFolder, parent->entityID(), path));
    return refusal;
}

// Runs the work on the main thread and waits for it, since the lambda writes to a local of this
// frame. There are two ways to fail: the hop itself, which has filled in error already, and a
// refusal code from the step, which is turned into an error here. The requested attributes are not
// used.
bool PHFoldersAndDocuments::createDirectoryAtPath(const UserFileSystemCall& call, const std::string& path,
                                                  const FileAttributes&, Error* error)
{
    int refusal = 0;
    if (!hopToMain(call, error, [&] { refusal = createDirectoryOnMain(call, path); }))
        return false;
    if (refusal)
        return fail(error, refusal);
    return true;
}

// MARK: - Renames

// The file or folder renamed in the mirror and the rename queued; a refusal's code (its reason in
// `refusal` where one is given), or 0.
int PHFoldersAndDocuments::renameItemOnMain(const UserFileSystemCall& call, const std::string& source,
                                            const std::string& destination, std::string* refusal)
{
    auto& paths = vfs_.pathHelper();
    auto tenantID = paths.tenantIDFromPath(source);
    auto node = paths.nodeFromPath(source);
    // A source that does not resolve has no rename flag to read, so changeOf is asked with false.
    // The caller gets EBUSY if the change would be refused anyway, otherwise EACCES.
    if (!tenantID || !node)
        return changeOf(call, false) == Change::Refused ? EBUSY : EACCES;
    // Decided once for files and folders alike, before the mirror is touched, so a refused rename
    // leaves both names as they were.
    const Change change = changeOf(call, node->timelineRenamed());
    if (change == Change::Refused)
        return EBUSY;
    if (std::dynamic_pointer_cast<DBFile>(node))
        return renameFileAtPath(source, destination, *tenantID, change, refusal) ? 0 : EACCES;
    auto folder = std::dynamic_pointer_cast<DBFolder>(node);
    if (!folder)
        return EACCES;
    // Asked before the plain rename: with a folder or collection already at the destination,
    // renaming would leave two nodes on one path, so the children are moved into the existing one
    // instead.
    if (auto existing = paths.iFolderFromPath(destination))
        return moveFolderOverExistingFolder(folder, existing, *tenantID, source, destination) ? 0 : EACCES;
    return renameFolderAtPath(source, destination, *tenantID, change) ? 0 : EACCES;
}

bool PHFoldersAndDocuments::renameItemAtPath(const UserFileSystemCall& call, const std::string& source,
                                             const std::string& destination, Error* error)
{
    // The name libfuse gives to a file removed while still open. It is only logged; the rename
    // goes on like any other.
    if (PathUtil::lastPathComponent(destination).starts_with(".fuse_hidden"))
        QV_LOG_WARN(kLogContextVFS, "Rename to fuse_hidden detected: {} -> {}", X(source), X(destination));
    int code = 0;
    std::string refusal;
    if (!hopToMain(call, error, [&] { code = renameItemOnMain(call, source, destination, &refusal); }))
        return false;
    // A reason is present only when renameFileAtPath gave one. It then travels with the code so
    // the user can act on it; the other refusals have the code alone.
    if (code)
        return refusal.empty() ? fail(error, code) : refuse(error, code, refusal);
    return true;
}

bool PHFoldersAndDocuments::renameFileAtPath(const std::string& source, const std::string& destination,
                                             const std::string& tenantID, Change change, std::string* refusal)
{
    // Returns false itself, so a refusal is a single return statement. The pointer is null when
    // the caller wants no reason.
    auto refuseBecause = [refusal](const char* reason) {
        if (refusal)
            *refusal = reason;
        return false;
    };
    auto& paths = vfs_.pathHelper();
    auto& queue = vfs_.commandQueue();
    auto file = paths.fileFromPath(source);
    auto dao = paths.daoForPath(source);
    if (!file || !dao)
        return false;
    // Only the last component is used: "/a/x.txt" to "/a/y.txt" gives "y.txt", and the file keeps
    // its parent.
    auto newName = PathUtil::lastPathComponent(destination);
    auto oldName = file->filename();

    // Handled before the checks below: the service has already renamed the file, so a lock, a
    // conflict or an extension can no longer prevent it. Queuing a command here would send the
    // service its own rename back.
    if (change == Change::Echo) {
        file->setFilename(newName);
        file->setTimelineRenamed(false);
        dao->save();
        paths.resetIndex();
        updateNodeInFinder(file);
        return true;
    }
    // Old and new name must agree, both with the extension or both without. The extension tells a
    // placeholder from a real file, and a rename changes the name alone, not the content behind
    // it. The two mixed cases are refused below.
    bool oldHasExtension = PathUtil::hasCloudExtension(oldName);
    bool newHasExtension = PathUtil::hasCloudExtension(newName);
    if (!oldHasExtension && newHasExtension) {
        QV_LOG_WARN(kLogContextVFS, "Rename {} -> {}", X(source), X(destination));
        QV_LOG_WARN(kLogContextVFS, "Looks like user manually tried to add cloudview extension to a file.");
        return refuseBecause("a file does not become a placeholder by a rename");
    }
    if (oldHasExtension && !newHasExtension) {
        QV_LOG_WARN(kLogContextVFS, "Rename {} -> {}", X(source), X(destination));
        QV_LOG_WARN(kLogContextVFS, "Looks like user manually tried to remove cloudview extension from a file.");
        return refuseBecause("a placeholder does not become a file by a rename: open it to download the document");
    }
    // Null for a file that has no document yet; such a file passes the conflict and lock checks,
    // as there is nothing they could apply to.
    auto document = file->document();
    if (document && document->hasConflict())
        return refuseBecause("the document has a conflict with the service's version to resolve first");
    if (document && document->hasForbiddenCreateNewVersionLock()) {
        QV_LOG_INFO(kLogContextVFS, "Not allowing file rename because document is locked.");
        return refuseBecause("the document is locked by another user");
    }

    // A file at the destination keeps its record and document and takes over the bytes of the
    // source, whose own record goes. Example: "r.tmp" renamed onto "r.txt" leaves target, "r.txt",
    // with its entity ID and the new content, while file, "r.tmp", disappears. With no file there,
    // the plain rename further down applies.
    if (auto target = paths.fileFromPath(destination)) {
        // A save that writes a new file and renames it onto the document: a new version.
        QV_LOG_INFO(kLogContextVFS, "Detected move over existing file. Handling it as new version of existing file.");
        // Decided before anything goes: the saved file and the document stay as they are when
        // its bytes cannot become the document's.
        if (!replaceContent(*file, *target, destination))
            return refuseBecause("the saved file's bytes could not take the document's place");
        // Read after replaceContent, so a size measured here is that of the new bytes. The source
        // document's size is preferred when there is one; if measuring fails, the target keeps the
        // size it had.
        auto to = target->dataFileURL();
        if (auto targetDocument = target->document()) {
            if (document) {
                targetDocument->setSize(document->size());
            } else if (to) {
                std::error_code unknown;
                auto size = std::filesystem::file_size(*to, unknown);
                if (!unknown)
                    targetDocument->setSize(static_cast<int64_t>(size));
            }
        }
        // Commands still waiting for the source would work on a record that is about to go. They
        // are dropped before the delete command below is queued, which carries the same entity and
        // would otherwise be dropped with them.
        queue.deleteCommandsForEntity(file->entityID());
        if (document && !document->entityID().empty()) {
            // The renamed file left the drive: its document leaves the service too, as after a
            // move over a file in another folder; dropped only here it would come back.
            file->setMarkedForDeletion(true);
            dao->save();
            queue.addCommand(std::make_shared<VCFileDelete>(tenantID, file, source));
        } else {
            if (document) {
                NodeChanges::deleteDocumentsData(tenantID, document->entityID());
                dao->document().deleteObject(document, false);
            } else {
                // Without a document the bytes belong to the file alone. They are removed while
                // the record still exists to lead to them; the record follows.
                NodeChanges::deleteFileData(file, *dao);
            }
            dao->file().deleteObject(file, false);
            dao->save();
        }
        // The upload lives in memory until the queue archives it: the mark outlasts a crash.
        if (auto folder = target->dataDirectoryURL())
            UnsentContentMark::write(*folder);
        // The upload is for target, the record that stays. The whole index is reset because two
        // paths changed: the source is gone and the destination has new content.
        queue.addCommand(std::make_shared<VCFileUpload>(tenantID, target));
        paths.resetIndex();
        return true;
    }

    if (document) {
        document->setName(newName);
        // One document can be shown by several files, in different folders. The others follow the
        // new name, each made unique for its place, so that a file of that name already there is
        // not covered. Their parents' paths are refreshed, as the rename reached them from
        // outside.
        for (const auto& other : document->files()) {
            if (!other || other == file)
                continue;
            // Such a name is a passing step of a program's save; spread to the other files, it
            // would show up in folders where nobody saved anything.
            if (PathUtil::hasAtomicWritePattern(newName)) {
                QV_LOG_INFO(kLogContextVFS, "SSkipping document file rename because newName has atomic-write pattern.");
                continue;
            }
            other->setFilename(other->uniqueFilename(newName));
            if (auto parent = other->parent())
                NodeChanges::refreshPath(*parent);
        }
    }
    // Taken as it is, without uniqueFilename: the lookup above found no file at the destination.
    file->setFilename(newName);
    dao->save();
    // Built after setFilename, so the record already has the new name and source supplies the old
    // path. The service knows the document without the placeholder extension, hence the stripped
    // name.
    queue.addCommand(std::make_shared<VCFileRename>(tenantID, *file, source, PathUtil::stringByDeletingCloudExtension(newName)));
    paths.resetIndex();
    updateNodeInFinder(file);
    return true;
}

bool PHFoldersAndDocuments::renameFolderAtPath(const std::string& source, const std::string& destination,
                                               const std::string& tenantID, Change change)
{
    auto& paths = vfs_.pathHelper();
    auto folder = paths.folderFromPath(source);
    auto dao = paths.daoForPath(source);
    // A folder that no longer resolves counts as renamed: the caller answers 0 and nothing is
    // queued.
    if (!folder || !dao)
        return true;
    auto newName = PathUtil::lastPathComponent(destination);
    // The mirror takes the service's name and the flag is cleared, so that the next rename by the
    // user is judged afresh. No command is queued.
    if (change == Change::Echo) {
        folder->setFilename(newName);
        folder->setTimelineRenamed(false);
        dao->save();
        paths.resetIndex();
        return true;
    }
    // Copied before setFilename overwrites it, because the command needs both names.
    auto oldName = folder->filename();
    folder->setFilename(newName);
    dao->save();
    vfs_.commandQueue().addCommand(std::make_shared<VCFolderRename>(tenantID, folder->objectID(), oldName, newName));
    // The folder's name is part of every path below it: "/a/old/x" is now "/a/new/x". Resetting
    // one path would leave the others pointing at the old name.
    paths.resetIndex();
    return true;
}

bool PHFoldersAndDocuments::moveFolderOverExistingFolder(const std::shared_ptr<DBFolder>& folder,
                                                         const std::shared_ptr<DBIFolder>& existing,
                                                         const std::string& tenantID, const std::string& sourcePath,
                                                         const std::string& destinationPath)
{
    auto& paths = vfs_.pathHelper();
    auto dao = paths.daoForPath(sourcePath);
    if (!dao)
        return true;
    // The children change parent first and the emptied folder is deleted last, so they do not hang
    // on the record when it goes.
    QV_LOG_INFO(kLogContextVFS, "Performing move over existing folder. Reassign children to the existing folder.");
    for (const auto& child : folder->children())
        if (child)
            child->setParent(existing);
    // The old parent and the destination's root are noted by object ID while the folder is still
    // in the mirror. Either may be missing and is then passed as empty.
    std::optional<ObjectID> parent;
    if (auto oldParent = folder->parent())
        parent = oldParent->objectID();
    std::optional<ObjectID> root;
    if (auto top = existing->rootNode())
        root = top->objectID();
    // Built and queued before deleteObject below, since it is made from the folder's record. The
    // flag for the existing destination is set before queuing, so the command is complete when the
    // queue receives it.
    auto move = std::make_shared<VCFolderMove>(tenantID, *folder, parent, existing->objectID(), root, sourcePath,
                                               destinationPath);
    move->setMoveOverExistingFolder(true);
    vfs_.commandQueue().addCommand(move);
    dao->folder().deleteObject(folder, true);
    paths.resetIndex();
    return true;
}

// MARK: - Removals

// An empty folder erased in the mirror and its erase queued; a refusal's code, or 0.
int PHFoldersAndDocuments::removeDirectoryOnMain(const UserFileSystemCall& call, const std::string& path)
{
    int refusal = 0;
    auto& paths = vfs_.pathHelper();
    auto& queue = vfs_.commandQueue();
    queue.touch();
    auto tenantID = paths.tenantIDFromPath(path);
    auto folder = paths.folderFromPath(path);
    // A folder that is already gone counts as removed, with code 0.
    if (!tenantID || !folder)
        return refusal;
    const Change removal = removalOf(call, *folder);
    if (removal == Change::Refused)
        return EBUSY;
    if (folder->belongsToArchivedCollection() && !NodeChanges::userHasUnarchivingSupport(*tenantID)) {
        return EACCES;
    }
    // A folder that still shows children is not empty: only an empty one is erased.
    if (!vfs_.visibleChildNames(*folder).empty()) {
        // The answer rmdir is expected to give. A recursive removal passes because it removes the
        // files first, and a file with a pending removal is hidden and no longer among the visible
        // names.
        return ENOTEMPTY;
    }
    if (removal == Change::Echo) {
        // The echo of a deletion on the server: local state only, nothing is sent.
        if (auto dao = paths.daoForPath(path)) {
            dao->folder().deleteObject(folder, false);
            dao->save();
        }
        paths.resetIndex();
        return refusal;
    }
    // Stays empty for a folder without a parent.
    std::string parentID;
    if (auto parent = folder->parent())
        parentID = parent->entityID();
    // Either the erase goes to the queue at once or a request goes to the dispatch service. In
    // both cases the folder's record is left in place here; that is what lets
    // createDirectoryOnMain find it again and withdraw the request.
    if (queue.deleteEligibleForPath(path)) {
        queue.addCommand(std::make_shared<VCFolderErase>(*tenantID, *folder, true));
    } else {
        auto& dispatch = vfs_.dispatchService();
        // Tells whether a direct child already has its own delete request. With children a and b,
        // a request for b alone is enough: the folder then gets a plain request filled in by hand,
        // since its contents are being dealt with separately. With no child requested, one
        // recursive request covers the folder and what is below it.
        bool contentsPending = false;
        for (const auto& child : folder->children())
            if (child && dispatch.containsRequestWithEntityID(child->entityID()))
                contentsPending = true;
        VFSDeleteRequestPtr request;
        if (contentsPending) {
            request = std::make_shared<VFSDeleteFolderRequest>();
            request->tenantID = *tenantID;
            request->entityID = folder->entityID();
            request->name = folder->filename();
        } else {
            request = NodeChanges::createRecursiveDeleteRequest(*folder);
        }
        request->parentID = parentID;
        dispatch.addDeleteRequest(request);
    }
    paths.resetIndex();
    return refusal;
}

// Waits for the main-thread step, so that ENOTEMPTY and the other refusals reach the caller as the
// result of this very call.
bool PHFoldersAndDocuments::removeDirectoryAtPath(const UserFileSystemCall& call, const std::string& path, Error* error)
{
    int refusal = 0;
    if (!hopToMain(call, error, [&] { refusal = removeDirectoryOnMain(call, path); }))
        return false;
    if (refusal)
        return fail(error, refusal);
    return true;
}

// A file removed from the mirror and its removal queued; a refusal's code, or 0.
int PHFoldersAndDocuments::removeItemOnMain(const UserFileSystemCall& call, const std::string& path)
{
    const DrivePath drivePath(path);
    int refusal = 0;
    auto& paths = vfs_.pathHelper();
    auto& queue = vfs_.commandQueue();
    queue.touch();
    auto tenantID = paths.tenantIDFromPath(drivePath);
    auto collectionID = paths.collectionIDFromPath(drivePath);
    auto file = paths.fileFromPath(drivePath);
    auto dao = paths.daoForPath(drivePath);
    // Removing a file that is not there is logged and answered with 0, so a repeated removal does
    // no harm.
    if (!tenantID || !file || !dao) {
        QV_LOG_WARN(kLogContextVFS, "removeItemAtPath: '{}' called for non-existing file.", X(path));
        return refusal;
    }
    const Change removal = removalOf(call, *file);
    if (removal == Change::Refused)
        return EBUSY;
    const bool echo = removal == Change::Echo;
    // Held from here on because the file's record may be deleted below, while the parent is still
    // needed for the request and for its status at the end.
    auto parent = file->parent();
    // Built only in the branches that need it, and only while this call runs, as it captures by
    // reference. The static cast is unchecked: it depends on createRecursiveDeleteRequest making a
    // file request when it is given a file.
    auto fileRequest = [&] {
        auto request = std::static_pointer_cast<VFSDeleteFileRequest>(NodeChanges::createRecursiveDeleteRequest(*file));
        request->collectionID = collectionID.value_or("");
        request->path = path;
        request->parentID = parent ? parent->entityID() : std::string();
        return request;
    };
    // The document and the echo decide what follows. No document, echo: the file is removed
    // locally. No document, user's removal: a delete request. Uploaded document, user's removal: a
    // command or a request. What remains, an echo or a document never uploaded, is removed locally
    // at the end, nothing being sent.
    auto document = file->document();
    // The conflict copy goes with its file.
    if (document && document->hasConflict())
        if (auto manager = TenantManager::forTenant(*tenantID))
            if (auto conflicts = std::dynamic_pointer_cast<ConflictCopiesService>(manager->conflictManager()))
                conflicts->unregisterConflictForFile(*file);
    if (!document && echo) {
        // The echo of the service's removal of its folder: local state only. Its bytes
        // were set aside before, unless the keeper still protects them.
        QV_LOG_INFO(kLogContextVFS, "Removing file {} which has no document, as the service removed its folder.",
                    X(file->filename()));
        // The content goes and the transfers stop while the record still exists to name them; the
        // record is deleted after that.
        ContentKeeper::of(ServiceRegistry::shared()).removeContentOf(*file, "its folder removed on the service");
        if (auto transfers = ServiceRegistry::shared().fileTransferManager())
            transfers->cancelTransfersFor(file);
        dao->file().deleteObject(file, false);
        dao->save();
        paths.resetIndex();
        reloadFinder();
        return refusal;
    }
    if (!document) {
        QV_LOG_INFO(kLogContextVFS, "Removing file {} which has no document.", X(file->filename()));
        // The record stays for now; only the request is entered, to be carried out by the dispatch
        // service.
        vfs_.dispatchService().addDeleteRequest(fileRequest());
        paths.resetIndex();
        return refusal;
    }
    // An upload date means the service has the document, so it must be told of the removal;
    // without one there is nothing to delete there.
    if (!echo && document->dateUpload()) {
        auto collection = std::dynamic_pointer_cast<DBCollection>(file->rootNode());
        if (collection && collection->belongsToArchivedCollection() &&
            !NodeChanges::userHasUnarchivingSupport(*tenantID)) {
            return EACCES;
        }
        if (queue.deleteEligibleForPath(path)) {
            // The file is marked instead of deleted because the command is given this record and
            // still has to work with it.
            file->setMarkedForDeletion(true);
            vfs_.saveSoon(dao);
            queue.addCommand(std::make_shared<VCFileDelete>(*tenantID, file, path));
        } else {
            vfs_.dispatchService().addDeleteRequest(fileRequest());
        }
        // Only this path changed: the file is hidden from now on, nothing else moved.
        paths.resetIndexForPath(path);
        reloadFinder();
        return refusal;
    }

    // The echo of a server-side deletion, or a document that never reached the server.
    // For the echo the keeper is asked first: what it protects lives on elsewhere, so
    // its upload and conflict are left alone.
    const bool protectedContent = echo && ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(*document);
    // May be null; the conflict step below is then left out and the rest goes on.
    auto manager = TenantManager::forTenant(*tenantID);
    if (!protectedContent) {
        if (document->hasConflict() && manager)
            if (auto conflicts = manager->conflictManager())
                conflicts->unregisterConflictForDocument(*document);
        // The document may also be visible under another root. With files in collections A and B,
        // removing the one in A leaves the transfer running, because B still needs the content.
        if (!document->hasOtherVisibleRootExcept(file->rootNode()))
            if (auto transfers = ServiceRegistry::shared().fileTransferManager())
                transfers->cancelTransfersFor(file);
        NodeChanges::statusEffects(*tenantID).documentTransferred(document, CurrentSyncStatusSynced);
    }
    // Deleted and saved before hasVisibleFile is asked, so that this file is not counted. If
    // another file still shows the document, the document and its data stay.
    dao->file().deleteObject(file, false);
    dao->save();
    if (!document->hasVisibleFile()) {
        auto folder = document->dataDirectoryURL();
        QV_LOG_INFO(kLogContextVFS, "Deleting data {} for {}", X(folder ? folder->string() : std::string()), X(path));
        // Asked while the document's record still exists, since that record leads to its data
        // folder; only then is the record deleted.
        ContentKeeper::of(ServiceRegistry::shared()).removeContentOf(*document, "deleted on the service");
        dao->document().deleteObject(document, false);
        dao->save();
    }
    paths.resetIndex();
    // Comes after the removal, so the parent settles its status without this file. The change to
    // the parent is made after the earlier saves and needs one of its own.
    if (parent) {
        auto effects = NodeChanges::statusEffects(parent->tenantID());
        parent->childBecameUnsynced(effects);
        dao->save();
    }
    reloadFinder();
    return refusal;
}

// Same path as the removal of a folder: the step runs on the main thread, and a failed hop is kept
// apart from a refusal such as EBUSY or EACCES.
bool PHFoldersAndDocuments::removeItemAtPath(const UserFileSystemCall& call, const std::string& path, Error* error)
{
    int refusal = 0;
    if (!hopToMain(call, error, [&] { refusal = removeItemOnMain(call, path); }))
        return false;
    if (refusal)
        return fail(error, refusal);
    return true;
}

}  // namespace quorvia
