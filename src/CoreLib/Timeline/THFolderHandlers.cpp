/*
 * Applies folder-created, folder-deleted and folder-renamed timeline entries to the tenant's local
 * records and to the mounted drive. A handler looks up the records its entry names, passes the
 * entry over when there is nothing to change, and otherwise either saves the store and calls
 * done() or hands drive steps to echo(). The difficult case is a folder made on this client whose
 * create has not finished: the created and renamed handlers join it with the server's folder and
 * then settle that create. The deleted handler can turn a folder back into a locally made one when
 * files below it must be kept.
 */
#include "CoreLib/Timeline/THFolderHandlers.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Containers/DPFolderCreate.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Timeline/TimelineMirror.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/VFS.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/GlobalQueue.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"

#include <algorithm>
#include <set>

namespace quorvia {

namespace {

// Matches on the folder name alone, without looking at the parent; the first hit in the provider's
// list is returned.
std::shared_ptr<DPFolderCreate> serverCreateNamed(const std::string& tenantID, const std::string& name)
{
    auto provider = DataProvider::forTenant(tenantID);
    if (!provider)
        return nullptr;
    for (const auto& operation : provider->getRestActions())
        if (auto create = std::dynamic_pointer_cast<DPFolderCreate>(operation); create && create->folderName() == name)
            return create;
    return nullptr;
}

// Searches only the drive's exe commands and compares nodes by identity, so the caller has to pass
// the very record the command was made for. A null folder simply finds nothing.
std::shared_ptr<VFSCommand> waitingCreateOf(const std::shared_ptr<DBFolder>& folder)
{
    auto drive = std::dynamic_pointer_cast<VFS>(ServiceRegistry::shared().vfs());
    if (!drive || !folder)
        return nullptr;
    for (const auto& command : drive->commandQueue().getExeCommands())
        if (std::dynamic_pointer_cast<VCFolderCreate>(command) && command->node() == folder)
            return command;
    return nullptr;
}

// The comparison is exact and against the drive filename, so callers pass the normalized name, not
// the raw one from the entry. The container must not be null. Deleted records are skipped, so a
// removed folder does not block its old name.
std::shared_ptr<DBFolder> childFolderNamed(const std::shared_ptr<DBIFolder>& container, const std::string& name)
{
    for (const auto& folder : container->folders())
        if (folder && !folder->isDeleted() && folder->filename() == name)
            return folder;
    return nullptr;
}

}  // namespace

// A create can wait in two places: as an operation at the data provider, or as a command in the
// drive's queue. Either one counts.
bool PendingFolderCreate::exists(const std::string& tenantID, const std::string& name,
                                 const std::shared_ptr<DBFolder>& localFolder)
{
    return serverCreateNamed(tenantID, name) || waitingCreateOf(localFolder);
}

// Looks in the same order as exists() and settles one create at most. An operation at the provider
// is signalled that its content now belongs to a synced folder, while a command still in the
// drive's queue is taken out. False means that neither was found.
bool PendingFolderCreate::release(const std::string& tenantID, const std::string& name,
                                  const std::shared_ptr<DBFolder>& localFolder)
{
    if (auto create = serverCreateNamed(tenantID, name)) {
        create->signalContentIsAssignedFromNotSyncedToSyncedFolder();
        return true;
    }
    if (auto command = waitingCreateOf(localFolder)) {
        if (auto drive = std::dynamic_pointer_cast<VFS>(ServiceRegistry::shared().vfs()))
            drive->commandQueue().removeExeCommand(*command);
        return true;
    }
    return false;
}

// MARK: - Created

void THFolderCreated::handleTimelineEntry()
{
    const auto folderID = detail("folder");
    const auto parentID = detail("parent");
    const auto collectionID = detail("collection");
    const auto rawName = detail("folder-name");
    auto tenantDao = dao();
    if (!tenantDao || !DPMirrorAccess::isUsableServerID(folderID) || !rawName) {
        QV_LOG_WARN(kLogContextTimeline, "Skipping folder-created without a usable folder and name.");
        done();
        return;
    }
    const auto name = normalizedName(*rawName);
    // An entry met a second time, or one for a folder already known by its identifier, ends here
    // and makes no duplicate record.
    if (tenantDao->folder().findByID(*folderID)) {
        QV_LOG_INFO(kLogContextTimeline, "Ignoring folder-created because folder already exists.");
        done();
        return;
    }
    auto collection = collectionID ? tenantDao->collection().findByID(*collectionID) : nullptr;
    // Dereferencing parentID relies on parentIsNone() being true when the detail is missing.
    auto parentFolder = TimelineEntryFields::parentIsNone(parentID) ? nullptr : tenantDao->folder().findByID(*parentID);
    std::shared_ptr<DBIFolder> container = parentFolder;
    if (!container)
        container = collection;
    if (!container) {
        done();
        return;
    }
    // Must come before the insert: otherwise the folder the user made here and the server's folder
    // would become two records, the second under a changed filename because the first holds the
    // name.
    if (localFolderMergedWithRemote(*folderID, parentID, name, collection)) {
        done();
        return;
    }

    auto folder = tenantDao->folder().insertNew();
    folder->setEntityID(*folderID);
    // The record keeps the name as the service gave it; only the filename below is adapted to the
    // drive. The parent is set before uniqueFilename() is asked, since uniqueness is judged among
    // siblings.
    folder->setName(*rawName);
    folder->setParent(container);
    // Made safe as a drive name, and unique when a sibling already has it.
    folder->setFilename(folder->uniqueFilename(name));
    if (container->synced())
        statusEffects().setCurrentSyncStatus(folder, 1);
    if (folder->visible()) {
        echo({{folder, DriveEcho::Operation::CreateDirectory, folder->fullPath(), {}, {}, {}}}, "Error creating folder folder: ");
        return;
    }
    saveTenantStore();
    done();
}

// Returns true when a folder made here took over the server's identifier, in which case the caller
// must not insert another. The place is the collection for a top-level folder and the parent
// folder otherwise.
bool THFolderCreated::localFolderMergedWithRemote(const std::string& folderID, const std::optional<std::string>& parentID,
                                                  const std::string& name, const std::shared_ptr<DBCollection>& collection)
{
    auto tenantDao = dao();
    std::shared_ptr<DBIFolder> place;
    if (TimelineEntryFields::parentIsNone(parentID))
        place = collection;
    else if (tenantDao)
        place = tenantDao->folder().findByID(*parentID);
    if (!place)
        return false;
    auto local = childFolderNamed(place, name);
    if (!local)
        return false;
    // Only a folder the user has just made here is the server's folder; one with a server
    // identifier of its own is another folder.
    if (!PathUtil::isNewID(local->entityID()) && !PendingFolderCreate::exists(tenantID(), name, local))
        return false;
    // The identifier is stored before the waiting create is released, so the record is already the
    // server's folder when that create ends.
    local->setEntityID(folderID);
    saveTenantStore();
    if (auto drive = ServiceRegistry::shared().vfs())
        drive->resetIndexForPath(local->relativePath());
    sendSignalToCreateFolderProviderThatItCanFinishForName(name, local);
    return true;
}

// Finding no create is logged and not treated as a failure: the merge also accepts a folder that
// merely has a new identifier, with no create waiting for it.
void THFolderCreated::sendSignalToCreateFolderProviderThatItCanFinishForName(const std::string& name,
                                                                             const std::shared_ptr<DBFolder>& localFolder)
{
    if (!PendingFolderCreate::release(tenantID(), name, localFolder))
        QV_LOG_WARN(kLogContextTimeline,
                    "Expected to find merge-folder operation in dataProvider or VFS.commandQueue but none found for folder: {}",
                    X(name));
}

// MARK: - Deleted

void THFolderDeleted::handleTimelineEntry()
{
    const auto folderID = detail("folder");
    auto tenantDao = dao();
    auto folder = tenantDao && folderID ? tenantDao->folder().findByID(*folderID) : nullptr;
    if (!folder) {
        QV_LOG_INFO(kLogContextTimeline, "Skipping folder-deleted because folder doesn't exist locally.");
        done();
        return;
    }
    // Through the one door: the keeper is asked first. A folder the drive shows is made again
    // around the files it protects, so they go up where the person left them.
    const bool visible = folder->visible();
    // Read now because the completion below runs after the removal, when the record can no longer
    // be relied on for its path.
    const auto relativePath = folder->relativePath();
    // The callbacks hold this pointer, which keeps the handler alive until the removal has
    // finished.
    auto self = std::static_pointer_cast<THFolderDeleted>(shared_from_this());
    ServiceRemoval::Request request{tenantID(), {folder}, {}, "deleted on the service"};
    if (visible)
        request.makeAgainAround = [self, folder](std::vector<std::shared_ptr<DBFile>> kept) {
            self->makeAgainAround(folder, kept);
        };
    else
        QV_LOG_INFO(kLogContextTimeline, "Deleting invisible folder: {}", X(folder->filename()));
    ServiceRemoval::remove(std::move(request), [self, visible, relativePath] {
        if (!visible)
            TimelineMirror::forgetParentOf(relativePath);
        self->done();
    });
}

void THFolderDeleted::makeAgainAround(const std::shared_ptr<DBFolder>& folder, const std::vector<std::shared_ptr<DBFile>>& kept)
{
    // The folders from the deleted one down to each kept file stay on the drive and are made
    // again on the service as folders made on the drive; everything else below goes.
    std::set<std::shared_ptr<DBNode>> staying(kept.begin(), kept.end());
    auto effects = statusEffects();
    std::vector<std::shared_ptr<DBFolder>> path;
    for (const auto& file : kept)
        for (auto parent = file->parent(); parent; parent = parent->parent()) {
            // The climb ends at the deleted folder, at a parent that is no folder, or at a folder
            // already in the set. In the last case another kept file came the same way, so the
            // folders above are collected already.
            auto inner = std::dynamic_pointer_cast<DBFolder>(parent);
            if (!inner || !staying.insert(inner).second)
                break;
            path.push_back(inner);
            if (inner == folder)
                break;
        }
    // Outermost first: a folder's create names its parent.
    std::sort(path.begin(), path.end(),
              [](const auto& one, const auto& other) { return one->relativePath().size() < other->relativePath().size(); });
    auto drive = std::dynamic_pointer_cast<VFS>(ServiceRegistry::shared().vfs());
    for (const auto& made : path) {
        // The old identifier is gone on the service. With a new one the folder counts as made
        // here, which also lets a later folder-created entry merge with it instead of adding a
        // second record.
        if (!PathUtil::isNewID(made->entityID())) {
            made->setEntityID(std::string(kNew) + makeUuid());
            made->setChildrenFetched(true);
            auto parent = made->parent();
            if (parent && !parent->synced())
                statusEffects().setDesiredSyncStatus(made, DesiredSyncStatusSynced);
        }
        // A folder whose create is already under way must not get a second one.
        if (!drive || createPendingOf(made))
            continue;
        auto parent = made->parent();
        if (!parent)
            continue;
        // The command carries the parent's identifier as it is now. Thanks to the sort, a parent
        // in this list has already received its new identifier when its child's turn comes.
        drive->commandQueue().addCommand(std::make_shared<VCFolderCreate>(tenantID(), made->objectID(), made->filename(),
                                                                          std::dynamic_pointer_cast<DBFolder>(parent) != nullptr,
                                                                          parent->entityID(), made->fullPath()));
    }
    for (const auto& file : kept) {
        // An earlier failure is cleared and the status set before the uploads are requested
        // further down.
        file->setTransferFailed(false);
        effects.setCurrentSyncStatus(file, CurrentSyncStatusSyncing);
    }
    saveTenantStore();
    if (drive) {
        // The identifiers below this path have changed, so the index is reset for the whole
        // prefix. Uploads are requested last, after the creates are queued and the store is saved.
        drive->resetIndexForPrefix(folder->relativePath());
        for (const auto& file : kept)
            drive->uploadFile(file);
    }
    QV_LOG_INFO(kLogContextTimeline, "Folder {} is gone on the service while {} file(s) below it hold unsent bytes: made again.",
                X(folder->filename()), kept.size());
    // The removal's one notice names these files already.

    std::vector<DriveEcho::Step> steps;
    // Looking at direct children is enough: a folder that stays is itself in the list and gets its
    // own turn, and one that does not stay is removed with a single step.
    for (const auto& made : path)
        for (const auto& child : made->children()) {
            if (!child || child->isDeleted() || staying.contains(child))
                continue;
            if (auto container = std::dynamic_pointer_cast<DBIFolder>(child)) {
                steps.push_back(TimelineMirror::removal(container));
                continue;
            }
            auto file = std::dynamic_pointer_cast<DBFile>(child);
            // Files already marked for deletion or not shown on the drive need no remove step.
            if (file && !file->markedForDeletion() && file->visible())
                steps.push_back({file, DriveEcho::Operation::Remove, file->fullPath(), {}, {}, {}});
        }
    if (steps.empty()) {
        done();
        return;
    }
    echo(std::move(steps), "Error removing folder: ");
}

// Compares object identifiers rather than names or entity identifiers, because the caller may just
// have replaced the entity identifier. It looks further than PendingFolderCreate::exists(): three
// command lists of the drive, including the executing one, and then the provider's unfinished
// operations.
bool THFolderDeleted::createPendingOf(const std::shared_ptr<DBFolder>& folder) const
{
    if (auto drive = std::dynamic_pointer_cast<VFS>(ServiceRegistry::shared().vfs())) {
        auto& queue = drive->commandQueue();
        for (const auto* list : {&queue.vfsCommands(), &queue.getExeCommands(), &queue.executingCommands()})
            for (const auto& command : *list)
                if (std::dynamic_pointer_cast<VCFolderCreate>(command) && command->entityMID() &&
                    *command->entityMID() == folder->objectID())
                    return true;
    }
    if (auto provider = DataProvider::forTenant(tenantID()))
        for (const auto& operation : provider->getRestActions())
            if (auto create = std::dynamic_pointer_cast<DPFolderCreate>(operation);
                create && !create->isFinished() && create->folderMID() == folder->objectID())
                return true;
    return false;
}

// MARK: - Renamed

void THFolderRenamed::handleTimelineEntry()
{
    const auto folderID = detail("folder");
    const auto rawName = detail("folder-name");
    auto tenantDao = dao();
    auto folder = tenantDao && folderID ? tenantDao->folder().findByID(*folderID) : nullptr;
    const auto name = rawName ? normalizedName(*rawName) : std::string();
    if (!folder || !rawName || folder->filename() == name) {
        QV_LOG_INFO(kLogContextTimeline, "Ignoring folder-renamed because folder has proper name.");
        done();
        return;
    }
    // Asked before anything is changed, since both joining a sibling and taking the new filename
    // alter the record.
    if (keepsNameAndPlaceGivenOnTheDrive(*folder)) {
        done();
        return;
    }
    auto mountDirectory = ServiceRegistry::shared().context()->mountDirectoryForTenant(tenantID());

    // Here the new name belongs to a folder just made on this client, and the two become one. A
    // create already at the provider is left alone at first and signalled only after the joined
    // state is saved; one still in the drive's queue is removed right away.
    if (auto sibling = isNameAlreadyTakenFor(name, folder)) {
        // The sibling's create must never reach the server once the two are one folder.
        if (!serverCreateNamed(tenantID(), name))
            PendingFolderCreate::release(tenantID(), name, sibling);
        // The children move first, so that none is left under the sibling when its record is
        // deleted.
        for (const auto& child : sibling->children())
            if (child)
                child->setParent(folder);
        tenantDao->folder().deleteObject(sibling, false);
        // No unique form is needed here: the sibling that held the name has just been deleted.
        folder->setFilename(name);
        saveTenantStore();
        sendSignalToCreateFolderProviderThatItCanFinishForName(name);
        TimelineMirror::forgetParentOf(folder->relativePath());
        if (mountDirectory)
            if (auto desktop = ServiceRegistry::shared().workspace())
                desktop->refreshPath(*mountDirectory);
        done();
        return;
    }

    // A name another folder holds (one with a server identifier of its own) is made unique.
    const auto filename = folder->uniqueFilename(name);
    // Making the name unique can lead back to the filename the folder already has, and then there
    // is nothing to rename.
    if (filename == folder->filename()) {
        done();
        return;
    }
    if (!folder->visible()) {
        // Taken before the filename changes, because the relative path is built from it.
        const auto oldRelativePath = folder->relativePath();
        folder->setFilename(filename);
        saveTenantStore();
        TimelineMirror::forgetParentOf(oldRelativePath);
        done();
        return;
    }
    // The target stays in the same directory: /mnt/Old with the filename New gives /mnt/New. The
    // record's filename is not touched here; the step carries the new path.
    const auto path = folder->fullPath();
    echo({{folder, DriveEcho::Operation::Rename, path, PathUtil::stringByDeletingLastPathComponent(path) + "/" + filename, {}, {}}},
         "Error renaming folder: ");
}

// Returns a sibling only if it may be joined. Null therefore does not mean the name is free: a
// folder with a server identifier and no waiting create can hold it, and the caller then asks for
// a unique filename.
std::shared_ptr<DBFolder> THFolderRenamed::isNameAlreadyTakenFor(const std::string& name, const std::shared_ptr<DBFolder>& folder)
{
    auto parent = folder->parent();
    if (!parent)
        return nullptr;
    auto sibling = childFolderNamed(parent, name);
    if (!sibling || sibling == folder)
        return nullptr;
    // Only a folder the user has just made and whose create waits is joined.
    if (!PathUtil::isNewID(sibling->entityID()) && !PendingFolderCreate::exists(tenantID(), name, sibling))
        return nullptr;
    return sibling;
}

// Only the provider's operation is signalled; a create waiting in the drive's queue was taken out
// before the two folders were joined.
void THFolderRenamed::sendSignalToCreateFolderProviderThatItCanFinishForName(const std::string& name)
{
    if (auto create = serverCreateNamed(tenantID(), name))
        create->signalContentIsAssignedFromNotSyncedToSyncedFolder();
}

}  // namespace quorvia
