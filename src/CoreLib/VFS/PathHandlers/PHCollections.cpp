/*
 * Answers drive calls for collections and top-level shared folders from the local mirror. Each
 * operation hops to the main thread to look up and change records, and brings its result back in
 * captured locals that become error codes on the drive's thread. Creations, renames and removals
 * are saved in the mirror first and then queued for the server, while an echo of a change that
 * came from there updates the mirror alone. Listings and lookups may wait between two hops for the
 * tenant's roots to arrive.
 */
#include "CoreLib/VFS/PathHandlers/PHCollections.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/VFS/CloudView/CloudView.h"
#include "CoreLib/VFS/Commands/VCCollectionCreate.h"
#include "CoreLib/VFS/Commands/VCCollectionRename.h"
#include "CoreLib/VFS/Commands/VCFolderErase.h"
#include "CoreLib/VFS/Commands/VCFolderRename.h"
#include "CoreLib/VFS/DBPathHelper.h"
#include "CoreLib/VFS/PathHandlers/Util/NodeChanges.h"
#include "CoreLib/VFS/DispatchService/VFSDeleteDispatchService.h"
#include "CoreLib/VFS/PathHandlers/Util/NodeChanges.h"
#include "CoreLib/VFS/DriveDates.h"
#include "CoreLib/VFS/VFS.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"

#include <cerrno>

namespace quorvia {

// The item test and the content test differ by one level: a collection's attributes are answered
// here, but its listing is not, since PHFoldersAndDocuments takes content deeper than two
// components.
bool PHCollections::shouldHandlePath(const std::string& path)
{
    return componentCount(path) == 3;
}

bool PHCollections::shouldHandleContentForPath(const std::string& path)
{
    return componentCount(path) == 2;
}

std::optional<std::vector<std::string>> PHCollections::contentsOfDirectoryAtPath(const UserFileSystemCall& call,
                                                                                 const std::string& path, Error* error)
{
    std::vector<std::string> names;
    // An empty tenant folder asks the service for its roots, and the drive's thread waits for
    // them.
    std::shared_ptr<CloudFetch> fetch;
    std::string where = path;
    // Runs at most twice. The names are cleared so that the second pass does not add to the first,
    // and the path is read from where, which followMoves() may have changed during the wait.
    auto list = [&](bool mayFetch) {
        names.clear();
        return hopToMain(call, error, [&] {
            auto tenantID = vfs_.pathHelper().tenantIDFromPath(where);
            if (!tenantID)
                return;
            auto dao = vfs_.environment().tenantDao(*tenantID);
            if (!dao)
                return;
            // Without the cloud view, a tenant that is not synced as a whole lists just the roots
            // that are synced or partly synced.
            bool listEveryRoot = vfs_.cloudViewEnabled() || vfs_.tenantSynced(*tenantID);
            auto roots = listEveryRoot ? dao->iFolder().findRootVisible() : dao->iFolder().findRootSyncedOrMixed();
            for (const auto& root : roots)
                names.push_back(root->filename());
            // A second pass that is still empty asks for the roots again but does not wait, so a
            // tenant without roots gets an empty listing instead of an endless wait.
            if (names.empty() && vfs_.cloudViewEnabled()) {
                vfs_.cloudView().fetchRootIFoldersForTenant(*tenantID);
                if (mayFetch)
                    fetch = vfs_.cloudView().rootsFetchToWaitFor(*tenantID);
            }
        });
    };
    if (!list(true))
        return std::nullopt;
    // The wait sits between the two hops, not inside one, so the main thread stays free while the
    // roots arrive.
    if (fetch &&
        (!waitForFetch(call, fetch, true, false, path, error) || !followMoves(call, &where, error) || !list(false)))
        return std::nullopt;
    return names;
}

std::optional<FileAttributes> PHCollections::attributesOfItemAtPath(const UserFileSystemCall& call,
                                                                    const std::string& path,
                                                                    const UserFileSystemHandle*,
                                                                    Error* error)
{
    std::optional<FileAttributes> attributes;
    // A name the mirror does not hold while the tenant's roots have not arrived in this run:
    // the drive's thread waits for them before it says the name is not there.
    std::shared_ptr<CloudFetch> fetch;
    std::string where = path;
    auto look = [&](bool mayFetch) {
        return hopToMain(call, error, [&] {
            // Only a name without a record can lead to a wait. A record that exists but is hidden,
            // marked for deletion or not yet shown is reported missing at once.
            auto container = vfs_.pathHelper().iFolderFromPath(where);
            if (!container && mayFetch && vfs_.cloudViewEnabled())
                if (auto tenantID = vfs_.pathHelper().tenantIDFromPath(where))
                    fetch = vfs_.cloudView().rootsFetchToWaitFor(*tenantID);
            // A record with timelineCreated set stays unseen until createDirectoryAtPath() clears
            // the flag for the echo; otherwise the drive would find the folder in place before its
            // own mkdir.
            if (!container || container->timelineCreated() || container->markedForDeletion())
                return;
            if (!vfs_.isVisible(*container))
                return;
            // A missing creation date falls back to the reference date and a missing modification
            // date to the creation date, so a record with neither shows the reference date twice.
            auto created = container->dateCreated() ? DriveDates::toTimePoint(*container->dateCreated()) : DriveDates::referenceDate();
            auto modified = container->dateModified() ? DriveDates::toTimePoint(*container->dateModified()) : created;
            attributes = directoryAttributes(created, modified);
        });
    };
    if (!look(true))
        return std::nullopt;
    if (!attributes && fetch &&
        (!waitForFetch(call, fetch, true, false, path, error) || !followMoves(call, &where, error) || !look(false)))
        return std::nullopt;
    if (!attributes)
        fail(error, ENOENT);
    return attributes;
}

bool PHCollections::setAttributes(const UserFileSystemCall& call, const FileAttributes& attributes,
                                  const std::string& path, const UserFileSystemHandle*,
                                  Error* error)
{
    // The modification date is the one attribute kept for these folders; a request without it
    // succeeds and changes nothing.
    if (!attributes.modificationDate)
        return true;
    hopToMain(call, error, [&] {
        auto container = vfs_.pathHelper().iFolderFromPath(path);
        if (!container)
            return;
        container->setDateModified(DriveDates::fromTimePoint(*attributes.modificationDate));
        if (auto dao = vfs_.pathHelper().daoForPath(path))
            dao->save();
    });
    return true;
}

bool PHCollections::createDirectoryAtPath(const UserFileSystemCall& call, const std::string& path,
                                          const FileAttributes&, Error* error)
{
    bool created = false;
    // Both values are set on the main thread and read after the hop: a refusal carries its own
    // error number, and created tells a made folder from a name already taken.
    int refusal = 0;
    bool hopped = hopToMain(call, error, [&] {
        auto tenantID = vfs_.pathHelper().tenantIDFromPath(path);
        if (!tenantID)
            return;
        auto dao = vfs_.environment().tenantDao(*tenantID);
        if (!dao)
            return;
        auto name = PathUtil::lastPathComponent(path);
        auto existing = vfs_.pathHelper().topLevelIFolderFromPath(path);
        // A hidden record does not block its name: the code below then makes a new collection
        // beside it.
        const bool shown = existing && vfs_.isVisible(*existing);
        const Change change = changeOf(call, shown && existing->timelineCreated());
        if (change == Change::Refused) {
            refusal = EBUSY;
            return;
        }
        if (shown) {
            if (change != Change::Echo)
                return;
            // The server already has this collection, so showing the record is enough; a queued
            // command would create it there a second time.
            existing->setTimelineCreated(false);
            dao->save();
            created = true;
            return;
        }
        auto collection = dao->collection().insertNew();
        collection->setRoot(true);
        collection->setName(name);
        collection->setFilename(name);
        // A collection just made has nothing on the server to fetch. Left unset, its first listing
        // under the cloud view would start a fetch and wait for it.
        collection->setChildrenFetched(true);
        collection->setDateCreated(Date::now());
        // In a tenant that is not synced as a whole the collection needs a status of its own, or
        // the listing without the cloud view would leave it out.
        if (!vfs_.tenantSynced(*tenantID)) {
            auto effects = NodeChanges::statusEffects(*tenantID);
            effects.setDesiredSyncStatus(collection, DesiredSyncStatusSynced);
            effects.setCurrentSyncStatus(collection, CurrentSyncStatusSynced);
        }
        // A fresh UUID behind the prefix keeps two collections that wait for their creation from
        // sharing an ID.
        collection->setEntityID(std::string(kNew) + makeUuid());
        // Saved before the command is queued, since the command carries only the record's object
        // ID and not its content. The index entry is dropped so that an earlier miss for this path
        // is not answered again.
        dao->save();
        vfs_.pathHelper().resetIndexForPath(path);
        vfs_.commandQueue().addCommand(std::make_shared<VCCollectionCreate>(*tenantID, name, collection->objectID()));
        created = true;
    });
    if (!hopped)
        return false;
    if (refusal)
        return fail(error, refusal);
    // Reached, for example, by a user's mkdir over a folder that is already shown.
    if (!created)
        return fail(error, EEXIST);
    return true;
}

bool PHCollections::renameItemAtPath(const UserFileSystemCall& call, const std::string& source,
                                     const std::string& destination, Error* error)
{
    int refusal = 0;
    bool hopped = hopToMain(call, error, [&] {
        auto tenantID = vfs_.pathHelper().tenantIDFromPath(source);
        auto container = vfs_.pathHelper().iFolderFromPath(source);
        auto dao = vfs_.pathHelper().daoForPath(source);
        if (!tenantID || !container || !dao) {
            // The application's own rename of a record gone meanwhile renames nothing.
            if (changeOf(call, false) == Change::Refused)
                refusal = EBUSY;
            return;
        }
        const Change change = changeOf(call, container->timelineRenamed());
        if (change == Change::Refused) {
            refusal = EBUSY;
            return;
        }
        // Only the last component of the destination counts: renaming "/T/Old" to "/T/New" stores
        // "New", and the parent is left as it is.
        auto newName = PathUtil::lastPathComponent(destination);
        // The server already knows the new name, so the echo stores it, clears the flag and queues
        // nothing.
        if (change == Change::Echo) {
            container->setName(newName);
            container->setFilename(newName);
            container->setTimelineRenamed(false);
            dao->save();
        } else {
            // Read before the setters overwrite them: the commands carry the old names beside the
            // new one.
            auto oldFilename = container->filename();
            auto oldName = container->name();
            container->setName(newName);
            container->setFilename(newName);
            dao->save();
            auto objectID = container->objectID();
            // The record's type picks the command, and the argument orders differ: the
            // collection's takes the new name first, the folder's takes the old filename first.
            if (dynamic_cast<DBCollection*>(container.get()))
                vfs_.commandQueue().addCommand(
                    std::make_shared<VCCollectionRename>(*tenantID, objectID, newName, oldName, oldFilename));
            else
                vfs_.commandQueue().addCommand(std::make_shared<VCFolderRename>(*tenantID, objectID, oldFilename, newName));
        }
        // A rename changes the path of everything below the folder, so the whole index goes, not
        // one entry.
        vfs_.pathHelper().resetIndex();
    });
    // A rename the mirror never saw is no rename the kernel may show.
    if (!hopped)
        return false;
    if (refusal)
        return fail(error, refusal);
    return true;
}

bool PHCollections::removeDirectoryAtPath(const UserFileSystemCall& call, const std::string& path, Error* error)
{
    int refusal = 0;
    bool hopped = hopToMain(call, error, [&] {
        auto tenantID = vfs_.pathHelper().tenantIDFromPath(path);
        auto container = vfs_.pathHelper().iFolderFromPath(path);
        auto dao = vfs_.pathHelper().daoForPath(path);
        // A path without a record counts as removed already: refusal stays 0 and the call
        // succeeds.
        if (!tenantID || !container || !dao)
            return;
        const Change removal = removalOf(call, *container);
        if (removal == Change::Refused) {
            refusal = EBUSY;
            return;
        }
        // Null for a top-level shared folder. The result decides both the archive check here and
        // the way the removal is sent below.
        auto* collection = dynamic_cast<DBCollection*>(container.get());
        if (collection && collection->archivedDate()) {
            refusal = EACCES;
            return;
        }
        // A folder that still shows children is not empty: only an empty one is erased.
        if (!vfs_.visibleChildNames(*container).empty()) {
            refusal = ENOTEMPTY;
            return;
        }
        // Cached lookups of the folder and of paths below it are dropped before the record is
        // deleted or hidden.
        vfs_.pathHelper().resetIndexForPrefix(path);
        if (removal == Change::Echo) {
            // The echo of a deletion on the server: local state only.
            dao->iFolder().deleteObject(container, false);
            dao->save();
            return;
        }
        // The mark hides the folder from lookups at once, while the record stays until the
        // server's side of the removal is dealt with.
        container->setMarkedForDeletion(true);
        dao->save();
        if (collection) {
            auto request = std::make_shared<VFSDeleteCollectionRequest>();
            request->tenantID = *tenantID;
            request->entityID = container->entityID();
            // These items lie directly in the tenant folder, so the tenant's ID serves as the
            // parent's.
            request->parentID = *tenantID;
            request->name = container->filename();
            vfs_.dispatchService().addDeleteRequest(request);
            return;
        }
        vfs_.commandQueue().touch();
        // An eligible folder is erased by a command in the queue; one that is not goes to the
        // dispatch service as a request, as collections do.
        if (vfs_.commandQueue().deleteEligibleForPath(path)) {
            vfs_.commandQueue().addCommand(std::make_shared<VCFolderErase>(*tenantID, *container, true));
        } else {
            auto request = std::make_shared<VFSDeleteFolderRequest>();
            request->tenantID = *tenantID;
            request->entityID = container->entityID();
            request->parentID = *tenantID;
            request->name = container->filename();
            vfs_.dispatchService().addDeleteRequest(request);
        }
        vfs_.pathHelper().resetIndex();
    });
    if (!hopped)
        return false;
    if (refusal)
        return fail(error, refusal);
    return true;
}

bool PHCollections::moveItemAtPath(const UserFileSystemCall& call, const std::string& source,
                                   const std::string& destination, Error* error)
{
    // The type can be read only on the main thread, so this hop fetches it and the decision
    // follows here. A path without a node leaves the flag false and is left to PHNode.
    bool isCollection = false;
    if (!hopToMain(call, error, [&] {
            auto node = vfs_.pathHelper().nodeFromPath(source);
            isCollection = node && dynamic_cast<DBCollection*>(node.get());
        }))
        return false;
    // A collection can be renamed in place but not moved; shared folders take the general route.
    if (isCollection)
        return fail(error, EPERM);
    return PHNode::moveItemAtPath(call, source, destination, error);
}

}  // namespace quorvia
