/*
 * Carries out removals: each kind of request looks up its record by tenant and entity identifier
 * and ends in a queued command, a local change to the store, or nothing. Requests form trees with
 * owning pointers to the children and weak pointers back to the parent, so a tree has no ownership
 * cycle. A folder, collection or tenant request never processes its children; its own change
 * stands for them. For a folder or collection already deleted on the server, the local record is
 * removed and no command is queued.
 */
#include "CoreLib/VFS/DispatchService/VFSDeleteRequest.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/FileTransferService.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/Commands/VCCollectionErase.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFolderErase.h"
#include "CoreLib/VFS/DispatchService/VFSDeleteDispatchService.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

#include <typeinfo>

namespace quorvia {

// The exact class counts as well as the identifier, so a file request and a folder request with
// the same `entityID` can wait side by side. A null `other` gives false before `typeid` would
// dereference it.
bool VFSDeleteRequest::isEqual(const VFSDeleteRequest* other) const
{
    if (other == this)
        return true;
    return other && other->entityID == entityID && typeid(*other) == typeid(*this);
}

// Agrees with `isEqual`: equal requests share an `entityID` and so a hash. Requests of different
// classes with the same identifier merely collide.
std::size_t VFSDeleteRequest::hash() const
{
    return std::hash<std::string>{}(entityID);
}

// The base request changes nothing; the derived requests override this.
void VFSDeleteRequest::process(VFSDeleteDispatchService&) {}

std::string VFSDeleteRequest::description() const
{
    return std::string("<") + className() + ": self.entityID=" + X(entityID) + ", name=" + X(name) + ">";
}

// Scans the whole set, and the first comer stays: a later request of the same class and `entityID`
// is dropped.
bool addRequest(VFSDeleteRequestSet& set, VFSDeleteRequestPtr request)
{
    for (const auto& member : set)
        if (member->isEqual(request.get()))
            return false;
    set.push_back(std::move(request));
    return true;
}

// Matches by address and not by `isEqual`, so the caller must pass the member itself; an equal but
// separate object removes nothing. If the set held the last pointer, `request` is destroyed here.
void removeRequest(VFSDeleteRequestSet& set, const VFSDeleteRequest& request)
{
    std::erase_if(set, [&](const VFSDeleteRequestPtr& member) { return member.get() == &request; });
}

void VFSDeleteFolderRequest::addChild(const VFSDeleteRequestPtr& child)
{
    // Leaves the old parent first, so that the child is not listed in two folders.
    if (auto oldParent = child->parent.lock())
        oldParent->removeChild(*child);
    // `shared_from_this` needs this folder to be owned by a `shared_ptr` already; on a plain
    // object it throws `std::bad_weak_ptr`.
    child->parent = std::static_pointer_cast<VFSDeleteFolderRequest>(shared_from_this());
    addRequest(children_, child);
}

// Replaces the list without looking for equal members. Children that drop out keep their old
// `parent`, so a caller that goes on using them resets it, as the dispatch service does when it
// turns them into roots.
void VFSDeleteFolderRequest::setChildren(VFSDeleteRequestSet children)
{
    children_ = std::move(children);
    auto self = std::static_pointer_cast<VFSDeleteFolderRequest>(shared_from_this());
    for (auto& child : children_)
        child->parent = self;
}

// Only takes the child off the list; its `parent` pointer is left for the caller to reset or
// overwrite.
void VFSDeleteFolderRequest::removeChild(const VFSDeleteRequest& child)
{
    removeRequest(children_, child);
}

// Depth first, each folder before its contents, without this folder itself. A folder holding a, G
// with b inside, and c gives a, G, b, c.
VFSDeleteRequestSet VFSDeleteFolderRequest::childrenRecursive() const
{
    VFSDeleteRequestSet all;
    for (const auto& child : children_) {
        all.push_back(child);
        if (auto* folder = child->asFolderRequest())
            for (auto& descendant : folder->childrenRecursive())
                all.push_back(descendant);
    }
    return all;
}

// The folder's own identifier counts too, unlike in the search by document, which looks only below
// it.
bool VFSDeleteFolderRequest::hasRequestWithEntityID(const std::string& id) const
{
    if (entityID == id)
        return true;
    for (const auto& child : children_)
        if (child->hasRequestWithEntityID(id))
            return true;
    return false;
}

// Only file requests carry a document identifier, so the folder just passes the question down the
// tree.
bool VFSDeleteFolderRequest::hasRequestForDocumentID(const std::string& id) const
{
    for (const auto& child : children_)
        if (child->hasRequestForDocumentID(id))
            return true;
    return false;
}

namespace {

// Null when the tenant has no manager; the `process` methods test for that before they look up a
// record.
std::shared_ptr<DAOTenant> daoOf(const std::string& tenantID)
{
    auto manager = TenantManager::forTenant(tenantID);
    return manager ? manager->dao() : nullptr;
}

// A collection the user only wanted off the drive, or whose removal echoes a server delete.
void performCollectionUnsync(const std::shared_ptr<DBCollection>& collection, DAOTenant& dao)
{
    // A collection deleted on the server loses its record. One that was only taken off the drive
    // keeps it, as unsynced, and loses its file records.
    if (collection->timelineDeleted()) {
        dao.collection().deleteObject(collection, false);
    } else {
        // The unsync mark led here and is now used up. If it stayed set, a later real removal of
        // the collection would again be taken for an unsync.
        collection->setMarkedForUnsync(false);
        collection->setMarkedForDeletion(false);
        collection->setDesiredSyncStatus(DesiredSyncStatusUnsynced);
        SyncStatusEffects::forTenant(collection->tenantID(), ServiceRegistry::shared())
            .setCurrentSyncStatus(collection, CurrentSyncStatusUnsynced);
        GenericDao::Objects files;
        for (const auto& file : collection->files())
            files.push_back(file);
        dao.file().deleteEntities(files, false);
    }
    // One save covers whichever branch ran.
    dao.save();
}

}  // namespace

void VFSDeleteFileRequest::process(VFSDeleteDispatchService& service)
{
    auto dao = daoOf(tenantID);
    // A missing record does not stop the delete: the command below is queued anyway, with a null
    // file and the path. Folder and collection requests give up in that case.
    auto file = dao ? dao->file().findByID(entityID) : nullptr;
    if (file) {
        file->setMarkedForDeletion(true);
        // Transfers of the file are cancelled before its delete command is queued.
        if (auto transfers = ServiceRegistry::shared().fileTransferManager())
            transfers->cancelTransfersFor(file);
    }
    service.commandQueue().addCommand(std::make_shared<VCFileDelete>(tenantID, file, path));
}

void VFSDeleteFolderRequest::process(VFSDeleteDispatchService& service)
{
    auto dao = daoOf(tenantID);
    auto folder = dao ? dao->folder().findByID(entityID) : nullptr;
    // Also covers a missing tenant. The command below takes the folder by reference and so needs a
    // record.
    if (!folder)
        return;
    // The server has already deleted this folder, so only the local record is left to remove and
    // no command is sent.
    if (folder->timelineDeleted()) {
        dao->folder().deleteObject(folder, false);
        dao->folder().saveToPersistentStore();
        return;
    }
    folder->setMarkedForDeletion(true);
    // The mark is saved before the command is created and queued.
    dao->folder().saveToPersistentStore();
    service.commandQueue().addCommand(std::make_shared<VCFolderErase>(tenantID, *folder, true));
}

void VFSDeleteCollectionRequest::process(VFSDeleteDispatchService& service)
{
    auto dao = daoOf(tenantID);
    auto collection = dao ? dao->collection().findByID(entityID) : nullptr;
    // Tested before the erase, because either mark means that the server's copy must not be
    // touched by a command.
    if (collection && (collection->markedForUnsync() || collection->timelineDeleted())) {
        performCollectionUnsync(collection, *dao);
        return;
    }
    if (!collection) {
        // Without a record there is nothing to erase; the queue would refuse the command.
        QV_LOG_INFO(kLogContextVFS, "No collection for delete request {}", description());
        return;
    }
    service.commandQueue().addCommand(std::make_shared<VCCollectionErase>(tenantID, *collection, true));
}

// Erases nothing: a tenant taken off the drive has its pending deletes undone, first the marks on
// its root containers, then the queued delete commands, then the delete providers.
void VFSDeleteTenantRequest::process(VFSDeleteDispatchService& service)
{
    if (auto dao = daoOf(tenantID)) {
        for (const auto& container : dao->iFolder().findRoot())
            if (container->markedForDeletion())
                container->setMarkedForDeletion(false);
        // Saved once after the loop, not for every container.
        dao->iFolder().saveToPersistentStore();
    }
    QV_LOG_INFO(kLogContextVFS, "VFSDeleteTenantRequest: Removing all delete commands from VFSCommandQueue and DataProvider.");
    service.commandQueue().removeAllDeleteCommandsFor(tenantID);
    if (auto provider = service.commandQueue().dataProviderFor(tenantID))
        provider->cancelAllDeleteProviders();
    // Copied because the block runs later on another queue, when this request may no longer exist.
    std::string tenant = tenantID;
    globalQueue().async([tenant] {
        // Held while used: the shared registry may be replaced or released meanwhile.
        const auto registry = ServiceRegistry::sharedPointer();
        if (auto workspace = registry->workspace())
            workspace->refreshTenantPath(tenant);
    });
}

}  // namespace quorvia
