/*
 * Carries out moves and renames in the drive: it checks whether a move is allowed, shifts content
 * on the disk, updates the database records and queues the commands that follow from the change.
 * moveItemAtPath runs the decision on the main thread and hands over to a file, folder or
 * between-tenants routine, whose false result becomes an error code. An echo, a change that is
 * already known, only updates records and queues nothing. Where one file replaces another, the
 * bytes are moved before the records, so that a failed disk step can still refuse the move.
 */
#include "CoreLib/VFS/PathHandlers/PHNode.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/ConflictManagerService.h"
#include "CoreLib/Base/Services/FileTransferService.h"
#include "CoreLib/Base/Services/FinderService.h"
#include "CoreLib/Base/Services/SyncManagerService.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/NodeDao.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/VCDocumentUnshare.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCFolderMove.h"
#include "CoreLib/VFS/Commands/VCFolderRename.h"
#include "CoreLib/VFS/DBPathHelper.h"
#include "CoreLib/VFS/DispatchService/VFSDeleteDispatchService.h"
#include "CoreLib/VFS/PathHandlers/PHFoldersAndDocuments.h"
#include "CoreLib/VFS/PathHandlers/Util/NodeChanges.h"
#include "CoreLib/VFS/QuorviaFS.h"
#include "CoreLib/VFS/VFS.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"

#include <cerrno>

namespace quorvia {

namespace {

// A missing node gives no ID, which lets a move command be built for an item that had no parent.
std::optional<ObjectID> objectIDOf(const std::shared_ptr<DBNode>& node)
{
    if (!node)
        return std::nullopt;
    return node->objectID();
}

// A missing node gives an empty string, so two items that both lack a root compare as having the
// same one.
std::string entityIDOf(const std::shared_ptr<DBNode>& node)
{
    return node ? node->entityID() : std::string();
}

// Callers need not check first: a missing document or transfer manager means that nothing is
// requested.
void downloadQueued(const std::shared_ptr<DBDocument>& document)
{
    if (!document)
        return;
    if (auto transfers = ServiceRegistry::shared().fileTransferManager())
        transfers->download(document, true);
}

// Steps skipped because a path was missing never set the error code, so a clear code is reported
// as missing local data.
std::string errorText(const std::error_code& error)
{
    return error ? error.message() : std::string("no local data file");
}

}  // namespace

// Requests from this process also count records already removed; other callers do not see those.
// If the hop fails, found keeps its initial false.
bool PHNode::mirrorHasItemAtPath(const UserFileSystemCall& call, const std::string& path, Error* error)
{
    const bool countRemoved = call.callerIsThisProcess();
    bool found = false;
    hopToMain(call, error, [&] {
        auto dao = vfs_.pathHelper().daoForPath(path);
        found = dao && NodeDao::anyRecordAtPath(DrivePath(path), dao->node(), countRemoved) != nullptr;
    });
    return found;
}

// MARK: - Entry

bool PHNode::moveItemAtPath(const UserFileSystemCall& call, const std::string& source, const std::string& destination,
                            Error* error)
{
    // A placeholder never becomes a real file by a move, nor the reverse.
    if (PathUtil::hasCloudExtension(source) != PathUtil::hasCloudExtension(destination))
        return refuse(error, EACCES, "a placeholder does not become a file by a move, nor a file a placeholder");
    // The early returns below leave only the closure, so it reports through these locals, which
    // are judged after the hop. A plain false from a routine keeps the initial EACCES.
    bool moved = false;
    bool targetTaken = false;
    // What the drive's levels never allow is EPERM; what this item's state forbids, EACCES.
    int refusal = EACCES;
    if (!hopToMain(call, error, [&] {
            auto& paths = vfs_.pathHelper();
            // A source without a tenant differs from every known destination tenant and so takes
            // the lower branch, where moveDocumentBetweenTenants refuses it.
            auto sourceTenant = paths.tenantIDFromPath(source);
            auto destinationTenant = paths.tenantIDFromPath(destination);
            if (!destinationTenant) {
                QV_LOG_INFO(kLogContextVFS, "Move failed: could not determine tenant for path: {}.", X(destination));
                refusal = EPERM;
                return;
            }
            if (sourceTenant == destinationTenant) {
                // The destination is split in two: for "/T/Docs/a.txt" the container is looked up
                // from "/T/Docs" and the new name is "a.txt". The container must already have a
                // record.
                auto container = paths.iFolderFromPath(PathUtil::stringByDeletingLastPathComponent(destination));
                if (!container) {
                    QV_LOG_INFO(kLogContextVFS, "Move failed: could not determine root iFolder for path: {}.", X(destination));
                    refusal = EPERM;
                    return;
                }
                auto name = PathUtil::lastPathComponent(destination);
                if (auto folder = paths.folderFromPath(source)) {
                    // The item's timelineMoved flag goes into the decision whether this call is a
                    // new move, the echo of a known one, or refused for now. A refusal here is
                    // reported as EBUSY, which sets it apart from a move the item's state forbids.
                    const Change change = changeOf(call, folder->timelineMoved());
                    if (change == Change::Refused) {
                        refusal = EBUSY;
                        return;
                    }
                    // Two folders of one name would stand side by side: refused, as a local disk
                    // refuses it. A rename onto a sibling (same container) merges elsewhere.
                    if (paths.iFolderFromPath(destination)) {
                        targetTaken = true;
                        return;
                    }
                    moved = moveFolder(folder, container, name, *destinationTenant, source, destination, change);
                } else if (auto file = paths.fileFromPath(source)) {
                    const Change change = changeOf(call, file->timelineMoved());
                    if (change == Change::Refused) {
                        refusal = EBUSY;
                        return;
                    }
                    moved = moveFile(file, container, *destinationTenant, source, destination, change);
                } else if (changeOf(call, false) == Change::Refused) {
                    refusal = EBUSY;
                }
            } else {
                // The service never moves a document between tenants through the drive.
                if (changeOf(call, false) == Change::Refused) {
                    refusal = EBUSY;
                    return;
                }
                // A source with no file record ends in EPERM, a file without a document in the
                // initial EACCES.
                auto file = paths.fileFromPath(source);
                if (file && file->document())
                    moved = moveDocumentBetweenTenants(source, destination);
                else if (!file)
                    refusal = EPERM;
                if (!file || !file->document())
                    QV_LOG_ERROR(kLogContextVFS, "Not allowing item move because file is not found or file has no document.");
            }
            // The lookups above resolved paths as they were before the move, so the index is reset
            // once the records have changed. A refused move leaves it alone.
            if (moved)
                paths.resetIndex();
        }))
        return false;
    // Tested before moved, which is false in this case too and would otherwise hide the more
    // precise ENOTEMPTY behind EACCES.
    if (targetTaken)
        return refuse(error, ENOTEMPTY, "the target already holds a folder of that name");
    if (!moved)
        return fail(error, refusal);
    // What clients set on the item follows it.
    if (auto fileSystem = vfs_.fileSystem())
        fileSystem->foldersAndDocuments().moveExtendedAttributes(source, destination);
    onMain([] {
        if (auto finder = ServiceRegistry::shared().finder())
            finder->reloadData();
    });
    return true;
}

// MARK: - Files within a tenant

bool PHNode::moveFile(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBIFolder>& folder,
                      const std::string& tenantID, const std::string& source, const std::string& destination, Change change)
{
    // Handles a move, a rename or both at once within one tenant. The store found for the source
    // therefore serves the destination as well.
    auto& paths = vfs_.pathHelper();
    auto& queue = vfs_.commandQueue();
    auto dao = paths.daoForPath(source);
    if (!dao)
        return false;
    auto document = file->document();
    auto fileRoot = file->rootNode();
    auto destinationRoot = folder->rootNode();

    // The document already shows in the collection the file would enter.
    if (entityIDOf(destinationRoot) != entityIDOf(fileRoot) && document && document->fileForRootNode(destinationRoot))
        return false;

    // The move is already known, so the record is brought into line and no command is queued;
    // queuing one would report the same move again.
    if (change == Change::Echo) {
        // Read before setParent, because synced() is asked again below and can answer differently
        // under the new folder.
        bool wasSynced = file->synced();
        auto oldParent = file->parent();
        file->setParent(folder);
        // The application's own move may give the file a name unique in its new folder.
        if (auto name = PathUtil::lastPathComponent(destination); !name.empty() && name != file->filename())
            file->setFilename(name);
        // Cleared once the echo has been applied, so that a later move of this file is not judged
        // by it.
        file->setTimelineMoved(false);
        if (wasSynced) {
            auto effects = NodeChanges::statusEffects(tenantID);
            // The content is already here. In a folder that is not synced, the file needs a
            // desired status of its own to stay available offline.
            if (!folder->synced())
                effects.setDesiredSyncStatus(file, DesiredSyncStatusSynced);
            file->didCompleteSyncing(effects);
            if (oldParent)
                oldParent->childBecameUnsynced(effects);
        } else if (file->synced()) {
            downloadQueued(document);
        }
        dao->save();
        if (document && document->hasConflict())
            if (auto manager = TenantManager::forTenant(tenantID))
                if (auto conflicts = manager->conflictManager())
                    conflicts->reloadData();
        return true;
    }

    // Placed after the echo branch: a document in conflict can still follow a known move, but a
    // new one is refused.
    if (document && document->hasConflict())
        return false;
    // Tried before the overwrite rules, since another application's safe-save also ends as a move
    // over an existing name but has to become an upload of the saved document. A false result lets
    // the ordinary rules decide.
    if (handleAtomicWrite(source, destination, file, folder, tenantID))
        return true;
    // Only leaving the archived collection is held back; a rename or a move between folders under
    // the same root passes.
    if (file->belongsToArchivedCollection() && !NodeChanges::userHasUnarchivingSupport(tenantID) &&
        entityIDOf(destinationRoot) != entityIDOf(fileRoot)) {
        QV_LOG_INFO(kLogContextVFS, "Preventing file move since it belongs to archived collection.");
        return false;
    }

    // Tells a live destination from one whose deletion is still waiting. If "a.txt" was just
    // deleted and "b.txt" is moved onto its name, the first lookup finds nothing, the second finds
    // the old record, and this becomes true. The paths below that keep that record must then
    // withdraw its deletion.
    bool pendingRemoval = false;
    auto existing = paths.fileFromPath(destination);
    if (!existing) {
        existing = paths.evenDeletedFileFromPath(destination);
        pendingRemoval = existing != nullptr;
    }
    // A destination that resolves to the moved file itself is no overwrite and goes on as a plain
    // move.
    if (existing && existing != file) {
        // An AppleDouble at the destination is simply deleted with its data, and the plain move
        // below continues. Other files go through the replacement routine and return from there.
        if (DBPathHelper::isAppleDouble(destination)) {
            QV_LOG_INFO(kLogContextVFS, "Deleting AppleDouble document since file is being moved over it.");
            NodeChanges::deleteFileData(existing, *dao);
            dao->file().deleteObject(existing, false);
        } else {
            QV_LOG_INFO(kLogContextVFS, "Detected move over existing file: {}", X(destination));
            auto existingDocument = existing->document();
            // Replacing the content would amount to a new version, which the lock forbids. A
            // destination awaiting deletion is restored before the move is refused.
            if (existingDocument && existingDocument->hasForbiddenCreateNewVersionLock()) {
                QV_LOG_INFO(kLogContextVFS, "Document {} has new-version-lock. Not allowing move-over-it.", X(file->filename()));
                if (pendingRemoval)
                    revertDeletedFile(existing);
                return false;
            }
            // Without a synced source there is no local content to put in the destination's place.
            if (!file->synced()) {
                QV_LOG_ERROR(kLogContextVFS, "Not allowing file overwrite because source file is unsynced: {}", X(file->filename()));
                if (pendingRemoval)
                    revertDeletedFile(existing);
                return false;
            }
            return moveOverExistingFile(file, existing, pendingRemoval, folder, tenantID, source, destination);
        }
    } else {
        // A file and a placeholder never share a base name in one folder.
        auto counterpart = PathUtil::hasCloudExtension(file->filename()) ? PathUtil::stringByDeletingCloudExtension(destination)
                                                                          : PathUtil::stringByAppendingCloudExtension(destination);
        // Moving the real file "a.txt" looks for a placeholder of that name, and moving a
        // placeholder looks for the real file. Both kinds would stand for the same name in the
        // folder.
        if (paths.fileFromPath(counterpart))
            return false;
    }

    // This and the old parent's ID are taken before setParent overwrites the parent; the move
    // command below needs the former one.
    bool wasSynced = file->synced();
    auto oldParentID = objectIDOf(file->parent());
    file->setParent(folder);
    auto oldName = file->filename();
    auto newName = PathUtil::lastPathComponent(destination);
    bool renamed = newName != oldName;
    if (renamed) {
        file->setFilename(newName);
        // The document takes the new name, and so do its files in other places. Each of those asks
        // for a unique form of the name, as its own folder may already hold one like it.
        if (document) {
            document->setName(newName);
            for (const auto& other : document->files())
                if (other && other != file)
                    other->setFilename(other->uniqueFilename(newName));
        }
    }
    dao->save();
    // The record is moved and saved, but no command is queued for an AppleDouble.
    if (file->appleDouble())
        return true;
    // A file that was available offline stays so even outside a synced folder. One that became
    // synced only through its new folder still lacks its content, so a download is requested.
    if (wasSynced) {
        NodeChanges::statusEffects(file->tenantID()).setDesiredSyncStatus(file, DesiredSyncStatusSynced);
        dao->save();
    } else if (file->synced()) {
        downloadQueued(document);
    }
    // Queued after the save, with the move ahead of the rename. Moving "/T/A/x" to "/T/B/y" queues
    // a move to B and then a rename from "x" to "y"; a plain rename queues both as well.
    queue.addCommand(std::make_shared<VCFileMove>(tenantID, *file, oldParentID, folder->objectID(), source, destination));
    if (renamed)
        queue.addCommand(std::make_shared<VCFileRename>(tenantID, *file, oldName, newName));
    return true;
}

bool PHNode::moveOverExistingFile(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBFile>& existing,
                                  bool pendingRemoval, const std::shared_ptr<DBIFolder>& folder,
                                  const std::string& tenantID, const std::string& source, const std::string& destination)
{
    // The destination's record survives and receives the moved bytes, while the moved file's
    // record goes. The document, links and identity of the destination are thus kept.
    auto dao = vfs_.pathHelper().daoForPath(source);
    auto to = existing->dataFileURL();
    // The moved file keeps its bytes and its place when they cannot take the destination's:
    // neither it nor they are removed, and the service is told of no replacement (it would
    // remove the moved file there too).
    if (!replaceContent(*file, *existing, destination)) {
        if (pendingRemoval)
            revertDeletedFile(existing);
        return false;
    }
    // The destination now has its content on this disk, so it is marked to stay available even if
    // it was not before.
    if (!existing->synced())
        NodeChanges::statusEffects(existing->tenantID()).setDesiredSyncStatus(existing, DesiredSyncStatusSynced);
    auto document = file->document();
    if (auto existingDocument = existing->document()) {
        // The moved document's size is taken over when there is one; otherwise the file is
        // measured, which works only now that the new bytes are in place. If measuring fails, the
        // old size stays.
        if (document) {
            existingDocument->setSize(document->size());
        } else if (to) {
            std::error_code unknown;
            auto size = std::filesystem::file_size(*to, unknown);
            if (!unknown)
                existingDocument->setSize(static_cast<int64_t>(size));
        }
    }
    // The marker names the moved record, which may be gone from the store below.
    auto marker = std::make_shared<VCFileMove>(tenantID, *file, objectIDOf(file->parent()), folder->objectID(), source,
                                               destination);
    // The command names both records, the moved one by its constructor and the overwritten one by
    // these two IDs.
    marker->setOverwrittenFileID(existing->entityID());
    marker->setOverwrittenFileMID(existing->objectID());
    marker->setMoveOverExistingFile(true);
    // A file with a document is only marked for deletion and keeps its record for now. One without
    // a document is removed from the store at once; its bytes have already gone to the
    // destination.
    if (document) {
        file->setMarkedForDeletion(true);
        if (dao)
            dao->save();
    } else if (dao) {
        NodeChanges::deleteFileData(file, *dao);
        dao->file().deleteObject(file, true);
    }
    // The destination lives on with new content, so its waiting deletion has to be withdrawn, or
    // it would take the file that was just replaced.
    if (pendingRemoval)
        revertDeletedFile(existing);
    vfs_.commandQueue().addCommand(marker);
    return true;
}

// Puts the bytes of file where those of existing are, touching no records. On false the caller
// must leave both records as they are; the moved bytes are then still at their source.
bool PHNode::replaceContent(const DBFile& file, const DBFile& existing, const std::string& destination)
{
    auto from = file.dataFileURL();
    auto to = existing.dataFileURL();
    std::error_code failed;
    // symlink_status does not follow links, so content that is itself a link counts as present
    // even when its target is missing.
    if (!from || !to || !std::filesystem::exists(std::filesystem::symlink_status(*from, failed))) {
        QV_LOG_ERROR(kLogContextVFS, "Not moving over {}: the moved file's content is not here.", X(destination));
        return false;
    }
    // create_directories also returns false when the folder already exists, so success is read
    // from the error code.
    std::filesystem::create_directories(to->parent_path(), failed);
    if (failed) {
        QV_LOG_ERROR(kLogContextVFS, "Not moving over {}: its content folder cannot be made: {}", X(destination),
                     failed.message());
        return false;
    }
    // The bytes there now step aside within their folder, and go only once the moved bytes took
    // their place; a failed move puts them back.
    std::filesystem::path aside;
    if (std::filesystem::exists(std::filesystem::symlink_status(*to, failed))) {
        // For "report.pdf" this gives ".report.pdf.replaced-" followed by a fresh UUID. Staying in
        // the same folder keeps the step a rename on one file system, and the UUID avoids meeting
        // an earlier leftover. When the destination has no content, aside stays empty and the
        // later steps skip it.
        aside = to->parent_path() / ("." + to->filename().string() + ".replaced-" + makeUuid());
        if (!NodeChanges::moveItem(*to, aside, failed)) {
            QV_LOG_ERROR(kLogContextVFS, "Not moving over {}: its content cannot step aside: {}", X(destination),
                         failed.message());
            return false;
        }
    }
    if (!NodeChanges::moveItem(*from, *to, failed)) {
        QV_LOG_ERROR(kLogContextVFS, "Not moving over {}: the moved content cannot take its place: {}",
                     X(destination), failed.message());
        std::error_code ignored;
        if (!aside.empty() && !NodeChanges::moveItem(aside, *to, ignored))
            QV_LOG_ERROR(kLogContextVFS, "The content of {} could not be put back: {}", X(destination),
                         ignored.message());
        return false;
    }
    // The person replaced the destination: its bytes go, whether it is kept offline or not.
    if (!aside.empty() && !ContentKeeper::of(ServiceRegistry::shared()).removeChosen(aside, existing, "replaced by another file"))
        QV_LOG_ERROR(kLogContextVFS, "The replaced content of {} could not be removed.", X(destination));
    // Failing to remove the old bytes is only logged: the new ones are already in place, so the
    // replacement counts as done.
    return true;
}

// Withdraws the waiting deletion by the file's entity ID. The parent's path is refreshed only when
// a request was found, since otherwise nothing changed.
void PHNode::revertDeletedFile(const std::shared_ptr<DBFile>& file)
{
    if (!vfs_.dispatchService().removeDeleteRequestWithEntityID(file->entityID())) {
        QV_LOG_ERROR(kLogContextVFS, "Finder file overwrite detected but delete request for deleted file was not found.");
        return;
    }
    if (auto parent = file->parent())
        NodeChanges::refreshPath(*parent);
}

// MARK: - Safe-saves of other applications

bool PHNode::handleAtomicWrite(const std::string& source, const std::string& destination,
                               const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBIFolder>& folder,
                               const std::string& tenantID)
{
    // False means "not handled here", and moveFile continues with its ordinary rules. A matching
    // source leads to one of three cases: the destination has a record, its record was just
    // renamed away, or there is no trace of an original.
    if (!PathUtil::hasAtomicWritePattern(source))
        return false;
    QV_LOG_INFO(kLogContextSync, "========================================================");
    QV_LOG_INFO(kLogContextSync, "DETECTED ATOMIC WRITE!");
    QV_LOG_INFO(kLogContextSync, "========================================================");
    auto& paths = vfs_.pathHelper();
    auto& queue = vfs_.commandQueue();
    auto dao = paths.daoForPath(source);
    if (!dao)
        return false;
    auto movedData = file->dataFileURL();
    auto newName = PathUtil::lastPathComponent(destination);
    std::error_code failed;

    // The existing record keeps its identity and receives the saved bytes. The temporary file's
    // record is deleted only after that, and the upload is queued for the target, not for the
    // temporary file.
    if (auto target = paths.fileFromPath(destination)) {
        QV_LOG_INFO(kLogContextVFS, "PHNod atomicWrite we have destination file for: {}", X(destination));
        // Without the saved bytes in place nothing is removed: the move over the file decides.
        if (!replaceContent(*file, *target, destination))
            return false;
        dao->file().deleteObject(file, true);
        queue.addCommand(std::make_shared<VCFileUpload>(tenantID, target));
        return true;
    }

    // Some applications first rename "a.txt" to a backup name and then move the temporary file to
    // "a.txt". The rename is still in the queue, and through it the record that carried the
    // document is found.
    auto rename = queue.renameCommandFor(destination);
    auto renamedAway = rename ? std::dynamic_pointer_cast<DBFile>(rename->node()) : nullptr;
    auto document = renamedAway ? renamedAway->document() : nullptr;
    if (document && renamedAway != file) {
        QV_LOG_INFO(kLogContextVFS, "Handling move over existing document {}", X(document->name()));
        // Taken before the document is detached: afterwards the renamed-away record answers with a
        // location of its own, which becomes keptContent.
        auto previousContent = document->dataFileURL();
        renamedAway->setDocument(nullptr);
        renamedAway->setDateModified(Date::now());
        // The renamed-away record keeps the previous content as a file of its own.
        auto keptContent = renamedAway->dataFileURL();
        if (keptContent)
            std::filesystem::create_directories(keptContent->parent_path(), failed);
        if (failed || !keptContent)
            QV_LOG_ERROR(kLogContextVFS, "PHNode atomicWriteError 1: {}", errorText(failed));
        // The previous content leaves first, because the saved bytes go to exactly that place in
        // the next step.
        if (!previousContent || !keptContent || !NodeChanges::moveItem(*previousContent, *keptContent, failed))
            QV_LOG_ERROR(kLogContextVFS, "PHNode atomicWriteError 2: {}", errorText(failed));
        if (!movedData || !previousContent || !NodeChanges::moveItem(*movedData, *previousContent, failed))
            QV_LOG_ERROR(kLogContextVFS, "PHNode atomicWriteError 3: {}", errorText(failed));
        // The document keeps the name it is saved under, not the temporary one.
        document->setName(newName);
        file->setDocument(document);
        file->setFilename(newName);
        file->setParent(folder);
        dao->save();
        // The document stays under its old name, so the queued rename to the backup name no longer
        // applies. What remains to be sent is the upload of the new content.
        queue.removeVfsCommand(*rename);
        queue.addCommand(std::make_shared<VCFileUpload>(tenantID, file));
        return true;
    }

    QV_LOG_INFO(kLogContextVFS, "PHNode atomicWrite: did not find original file for {}", X(destination));
    // With no original to continue, the temporary file becomes an ordinary file under the
    // destination's name and is uploaded as such.
    file->setFilename(newName);
    file->setParent(folder);
    dao->save();
    queue.addCommand(std::make_shared<VCFileUpload>(tenantID, file));
    return true;
}

// MARK: - Folders within a tenant

bool PHNode::moveFolder(const std::shared_ptr<DBFolder>& folder, const std::shared_ptr<DBIFolder>& destination,
                        const std::string& name, const std::string& tenantID, const std::string& sourcePath,
                        const std::string& destinationPath, Change change)
{
    auto dao = vfs_.pathHelper().daoForPath(sourcePath);
    if (!dao)
        return false;
    // One syncing document anywhere below the folder refuses the whole move. This comes before the
    // echo branch, so it holds for echoes too.
    for (const auto& file : folder->filesRecursive())
        if (auto document = file->document(); document && document->syncInProgress())
            return false;

    if (change == Change::Echo) {
        folder->setParent(destination);
        folder->setTimelineMoved(false);
        dao->save();
        return true;
    }

    auto oldName = folder->filename();
    // The command takes the target as either a folder or a collection, so at most one of these two
    // IDs is set.
    std::optional<ObjectID> destinationFolder;
    std::optional<ObjectID> destinationCollection;
    if (std::dynamic_pointer_cast<DBFolder>(destination))
        destinationFolder = destination->objectID();
    else if (std::dynamic_pointer_cast<DBCollection>(destination))
        destinationCollection = destination->objectID();

    // Checked before anything is changed. As with files, moves that stay under the same root are
    // allowed.
    if (folder->belongsToArchivedCollection() && !NodeChanges::userHasUnarchivingSupport(tenantID) &&
        entityIDOf(destination->rootNode()) != entityIDOf(folder->rootNode())) {
        QV_LOG_INFO(kLogContextVFS, "Preventing folder move since it belongs to archived collection.");
        return false;
    }

    // The sync state is compared before and after setParent, since a folder can gain or lose it
    // through its parent. The old parent's ID is also needed for the command.
    bool wasSynced = folder->synced();
    auto oldParentID = objectIDOf(folder->parent());
    folder->setParent(destination);
    bool nowSynced = folder->synced();
    if (name != oldName)
        folder->setFilename(name);
    dao->save();

    if (wasSynced) {
        QV_LOG_INFO(kLogContextVFS, "Folder {} was synced", X(oldName));
        if (!nowSynced) {
            // The content stays on the disk, each file kept available on its own.
            QV_LOG_INFO(kLogContextVFS, "folder is now unsynced");
            auto effects = NodeChanges::statusEffects(folder->tenantID());
            // Subfolders whose desired status is 0 are set to unsynced, while the others keep
            // their status. The files are then marked one by one, so a folder leaving a synced
            // parent loses no local content.
            for (const auto& subfolder : folder->foldersRecursive()) {
                QV_LOG_INFO(kLogContextVFS, "Querying: {}", X(subfolder->filename()));
                if (subfolder->desiredSyncStatus() == 0) {
                    QV_LOG_INFO(kLogContextVFS, "css({}) = UNSYNCED", X(subfolder->filename()));
                    effects.setCurrentSyncStatus(subfolder, CurrentSyncStatusUnsynced);
                }
            }
            QV_LOG_INFO(kLogContextVFS, "Marking all folder files as synced.");
            for (const auto& file : folder->notAppleDoubleFilesRecursive()) {
                effects.setDesiredSyncStatus(file, DesiredSyncStatusSynced);
                // A file whose current status is still syncing is not reported as complete; it
                // gets only the desired status.
                if (file->currentSyncStatus() != CurrentSyncStatusSyncing)
                    file->didCompleteSyncing(effects);
            }
            dao->save();
        }
    } else {
        QV_LOG_INFO(kLogContextVFS, "Folder {} was not synced", X(oldName));
        // The reverse case: the folder came under a synced parent without its content, so the sync
        // service is asked to fetch it. The new parent has been saved by then.
        if (nowSynced) {
            QV_LOG_INFO(kLogContextVFS, "Folder is now synced, so SYNC the folder");
            if (auto manager = TenantManager::forTenant(tenantID))
                if (auto sync = manager->sync())
                    sync->syncFolder(folder->entityID(), false);
        }
    }

    auto& queue = vfs_.commandQueue();
    // For a move of "/T/A/Old" to "/T/B/New", the move command comes first, with A as the old
    // parent, then the rename from "Old" to "New". An unchanged name queues the move alone.
    queue.addCommand(std::make_shared<VCFolderMove>(tenantID, *folder, oldParentID, destinationFolder,
                                                    destinationCollection, sourcePath, destinationPath));
    if (name != oldName)
        queue.addCommand(std::make_shared<VCFolderRename>(tenantID, folder->objectID(), oldName, name));
    return true;
}

// MARK: - Documents to another tenant

bool PHNode::moveDocumentBetweenTenants(const std::string& source, const std::string& destination)
{
    // The document becomes a new file in the destination tenant, made from its local content,
    // while the source record is marked for deletion. The checks all come before makeDataFor,
    // which starts changing the disk.
    auto& paths = vfs_.pathHelper();
    auto sourceTenant = paths.tenantIDFromPath(source);
    auto destinationTenant = paths.tenantIDFromPath(destination);
    // Also stops paths without a tenant, which moveItemAtPath can send here when only the
    // destination's tenant is known.
    if (!sourceTenant || !destinationTenant || *sourceTenant == *destinationTenant) {
        QV_LOG_ERROR(kLogContextVFS, "Matched tenant IDs are expected to be different");
        return false;
    }
    if (paths.fileFromPath(destination)) {
        QV_LOG_ERROR(kLogContextVFS, "File overwriting is not allowed between tenants: {} -> {}", X(source), X(destination));
        return false;
    }
    auto file = paths.fileFromPath(source);
    auto document = file ? file->document() : nullptr;
    auto sourceDao = paths.daoForPath(source);
    auto destinationDao = paths.daoForPath(destination);
    if (!document || !sourceDao || !destinationDao)
        return false;
    if (document->syncInProgress()) {
        QV_LOG_ERROR(kLogContextVFS, "Not allowing document-move to other tenant because document is syncing.");
        return false;
    }
    // The new tenant receives the document as an upload from this disk, so its content has to be
    // here.
    if (!document->hasDownloadedContent()) {
        QV_LOG_ERROR(kLogContextVFS, "Not allowing document-move to other tenant because document is not synced.");
        return false;
    }
    auto container = paths.iFolderFromPath(PathUtil::stringByDeletingLastPathComponent(destination));
    if (!paths.topLevelIFolderFromPath(destination) || !container) {
        QV_LOG_ERROR(kLogContextVFS, "Not allowing document-move to other tenant because top-level iFolder is undetermined.");
        return false;
    }
    // No roots are compared, unlike in moves within a tenant, because leaving the tenant always
    // means leaving the collection.
    if (file->belongsToArchivedCollection() && !NodeChanges::userHasUnarchivingSupport(*sourceTenant)) {
        QV_LOG_ERROR(kLogContextVFS, "Not allowing document-move to other tenant because document belongs to archived collection.");
        return false;
    }
    // This ID ties disk and record together: makeDataFor names the content by it, and the new
    // record takes it as entity ID. The content goes first, so when that fails no record has been
    // created or marked.
    auto temporaryID = makeUuid();
    if (!makeDataFor(document, temporaryID))
        return false;

    auto moved = destinationDao->file().insertNew();
    moved->setEntityID(temporaryID);
    moved->setParent(container);
    moved->setFilename(PathUtil::lastPathComponent(destination));
    moved->setDateModified(Date::now());
    // Under a synced container the file is covered already; elsewhere it needs its own status to
    // keep the content offline.
    if (!container->synced())
        NodeChanges::statusEffects(moved->tenantID()).setDesiredSyncStatus(moved, DesiredSyncStatusSynced);
    auto collectionID = entityIDOf(file->rootNode());
    // The new record is saved before the old one is marked, so an interruption between the two
    // leaves both records rather than none.
    destinationDao->save();
    file->setMarkedForDeletion(true);
    sourceDao->save();

    auto& queue = vfs_.commandQueue();
    // Each command goes to its own tenant: the source unshares the document from the collection it
    // was in, the destination uploads the new file.
    queue.addCommand(std::make_shared<VCDocumentUnshare>(*sourceTenant, *file, collectionID));
    queue.addCommand(std::make_shared<VCFileUpload>(*destinationTenant, moved));
    return true;
}

// Renames the document's data to suit a new file at version 1. With version 3 and temporary ID U,
// folders 1 and 2 are removed, the content becomes 3/U, folder 3 becomes 1, and the document's
// folder becomes U, so the content ends at U/1/U.
bool PHNode::makeDataFor(const std::shared_ptr<DBDocument>& document, const std::string& temporaryUUID)
{
    auto folder = document->dataDirectoryURL();
    auto versionFolder = document->dataVersionURL();
    auto content = document->dataFileURL();
    // The ID becomes a folder and a file name below, so it must be usable as a single path
    // component.
    if (!folder || !versionFolder || !content || !PathUtil::isSafePathComponent(temporaryUUID)) {
        QV_LOG_ERROR(kLogContextVFS, "Error renaming document data file: {}", "no local data file");
        return false;
    }
    // Older versions go first because the current one needs the name "1". With version 1, or none
    // known, the loop does not run.
    for (int64_t version = 1; version < document->version().value_or(1); ++version)
        ContentKeeper::of(ServiceRegistry::shared()).removeChosen(*folder / std::to_string(version), *document, "older version, moved to another tenant");
    std::error_code failed;
    if (!NodeChanges::moveItem(*content, *versionFolder / temporaryUUID, failed)) {
        QV_LOG_ERROR(kLogContextVFS, "Error renaming document data file: {}", failed.message());
        return false;
    }
    // At version 1 the folder already has its final name.
    if (!NodeChanges::moveItem(*versionFolder, *folder / "1", failed)) {
        QV_LOG_ERROR(kLogContextVFS, "Error renaming document version folder to '1': {}", failed.message());
        return false;
    }
    // The outer folder is renamed last, since the paths used in the steps above are built on its
    // old name.
    if (!NodeChanges::moveItem(*folder, folder->parent_path() / temporaryUUID, failed)) {
        QV_LOG_ERROR(kLogContextVFS, "Error renaming document folder: {}", failed.message());
        return false;
    }
    return true;
}

}  // namespace quorvia
