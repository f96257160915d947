/*
 * Fetches one folder with what is needed to place it in the mirror, and turns folder JSON into
 * records. The folder is asked for first; its collection and its ancestors are then fetched side
 * by side, and each of the two sets a flag and calls continueIfPossible(), which goes on only when
 * both are set. It maps the chain from the top down, saves, and reports success. The answers are
 * handled on the main thread, and reported_ lets just one outcome out, whichever fetch comes
 * first.
 */
#include "CoreLib/DataProvider/Folder/DPFolder.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Collection/DPCollection.h"
#include "CoreLib/DataProvider/Root/DPMirror.h"
#include "CoreLib/DataProvider/Root/JsonFields.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/CollectionDao.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DriveFilename.h"
#include "CoreLib/Persistence/FolderDao.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpURL.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

namespace {

// A missing key, a value that is no object and an empty "visible" list all mean that nobody is
// listed.
bool visibleMembers(const nlohmann::json& data, const char* key)
{
    auto found = data.find(key);
    return found != data.end() && found->is_object() && !JsonFields::array(*found, "visible").empty();
}

// The parent setter of containers marks the new ancestors of a synced container mixed; at the
// top that reaches the tenant record, which lives on the main thread. Off it, the containers
// are marked here and the tenant is left as it is (a synced container already made it mixed).
void setParentOf(const std::shared_ptr<DBFolder>& folder, const std::shared_ptr<DBIFolder>& parent)
{
    if (isMainThread()) {
        folder->setParent(parent);
        return;
    }
    // The qualified call skips the override of containers, so the marking has to be done by hand
    // below.
    folder->DBNode::setParent(parent);
    if (!parent || !folder->explicitlySyncedOrMixed())
        return;
    // Nodes already synced or mixed keep their status; only the others on the way up become mixed.
    for (const auto& node : parent->pathNodes())
        if (!node->explicitlySyncedOrMixed())
            node->setPrimitiveDesiredSyncStatus(DesiredSyncStatusMixed);
}

}  // namespace

DPFolder::DPFolder(std::string folderID) : folderID_(std::move(folderID)) {}

// An unusable name is replaced by the unnamed placeholder with the identifier, so that two such
// folders do not end up with the same name. Shortening comes last, so it covers the placeholder
// too.
std::string DPFolder::filenameFor(const std::string& name, const std::string& identifier)
{
    std::string decomposed = DriveFilename::decomposed(name);
    if (DriveFilename::isUnusable(decomposed))
        decomposed = DriveFilename::withIdentifier(DriveFilename::kUnnamed, identifier);
    return DriveFilename::shortened(decomposed);
}

// Finds or inserts the record for one JSON folder and brings it up to date without saving. It
// returns null when the identifier is missing or unusable, before a record is touched. With
// onlyTopMost the folder is treated as the top of a shared tree and may be moved under its real
// parent; deletedPaths and createdFolders are filled in that mode only, and may be null.
std::shared_ptr<DBFolder> DPFolder::mapFolder(const nlohmann::json& data, const std::shared_ptr<DBIFolder>& parent,
                                              FolderDao& folderDao, CollectionDao& collectionDao,
                                              const std::optional<std::string>& preserveMarker,
                                              std::vector<std::string>* deletedPaths,
                                              std::vector<std::shared_ptr<DBFolder>>* createdFolders, bool onlyTopMost,
                                              const std::string& tenantFolder)
{
    auto id = JsonFields::string(data, "id");
    if (!id || !PathUtil::isSafePathComponent(*id)) {
        QV_LOG_WARN(kLogContextDataProvider, "Skipping the folder {}: its identifier cannot be used safely.",
                    X(JsonFields::string(data, "name").value_or(std::string())));
        return nullptr;
    }
    auto folder = folderDao.findByID(*id);
    const bool inserted = !folder;
    if (inserted)
        folder = folderDao.insertNew();
    folder->setEntityID(*id);
    // The person's rename or move on the drive goes to the service next: the listing's older name
    // and place stay out until it has run.
    auto drive = ServiceRegistry::shared().vfs();
    // A record inserted just now has no earlier name or place to protect, so the drive is asked
    // about existing ones only.
    const bool keepNameAndPlace =
        !inserted && drive && drive->hasNameOrPlaceChangeWaiting(folder->tenantID(), folder->objectID());
    if (!keepNameAndPlace)
        setParentOf(folder, parent);
    // Without the field the folder is taken to have subfolders, so it is not mistaken for a leaf.
    folder->setHasChildren(JsonFields::boolean(data, "has-subfolders").value_or(true));
    auto linkID = JsonFields::string(data, "link");
    folder->setLinkID(linkID);
    // A link that the service no longer names is dropped from the record as well.
    if ((!linkID || linkID->empty()) && folder->link())
        folder->setLink(nullptr);

    const std::string name = JsonFields::string(data, "name").value_or(std::string());
    if (!onlyTopMost) {
        // Server names that differ only in their normal form, a "/" or beyond the length the
        // drive keeps map to one drive name: the later one gets its identifier, as documents do.
        const auto plain = filenameFor(name, *id);
        // A usable name goes through uniqueFilename(), which settles clashes; an unusable one
        // takes the placeholder, which already carries the identifier.
        if (!keepNameAndPlace)
                folder->setFilename(DriveFilename::isUnusable(DriveFilename::decomposed(name)) ? plain
                                                                                          : folder->uniqueFilename(name));
        folder->setShared(visibleMembers(data, "users") || visibleMembers(data, "groups"));
        return folder;
    }

    if (!keepNameAndPlace) {
        folder->setName(name);
        folder->setFilename(folder->uniqueFilename(name));
    }
    folder->setShared(true);
    folder->setRoot(true);
    if (preserveMarker)
        folder->setPreserveMarker(*preserveMarker);
    // When the collection is in the mirror, the folder belongs below it: under the parent the
    // service names if that is known, otherwise directly under the collection.
    auto collection = collectionDao.findByID(JsonFields::string(data, "collection"));
    if (collection) {
        std::shared_ptr<DBIFolder> realParent = folderDao.findByID(JsonFields::string(data, "parent"));
        if (!realParent)
            realParent = collection;
        if (realParent != folder->parent() && !keepNameAndPlace) {
            // The old path is noted before the parent changes, because path() gives the new place
            // afterwards.
            if (deletedPaths)
                deletedPaths->push_back("/" + tenantFolder + folder->path().value_or(std::string()));
            setParentOf(folder, realParent);
        }
    }
    if (inserted && createdFolders && folder->synced())
        createdFolders->push_back(folder);
    return folder;
}

void DPFolder::start()
{
    if (!started()) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<DPFolder>(shared_from_this());
    mainQueue().async([self] { self->fetchFolder(); });
}

void DPFolder::fetchFolder()
{
    auto session = client();
    // Cancelling ends the operation without a report, even when the session is missing too. A
    // missing session on its own is reported as a failure.
    if (isCancelled() || !session) {
        if (!session && !isCancelled())
            fail(Error{kQVErrorDomain, kQVErrorInvalidState, "no HTTP session", {}});
        else
            done();
        return;
    }
    auto self = std::static_pointer_cast<DPFolder>(shared_from_this());
    (void)session->dataTask(
        "GET", "folder/" + percentEncode(folderID_), {{"fields", kQVFolderData}},
        [self](const HttpTaskPtr&, const nlohmann::json& object) {
            mainQueue().async([self, object] {
                if (!object.is_object()) {
                    self->fail(Error{kQVErrorDomain, kQVErrorInvalidState, "the folder answer is no folder", {}});
                    return;
                }
                // Stored before the two fetches, since either may call continueIfPossible()
                // straight away and that reads this entry. With the collection known and no
                // ancestors, the second call completes the whole operation in this turn.
                self->retrievedData_[self->folderID_] = object;
                self->fetchCollection(JsonFields::string(object, "collection").value_or(std::string()));
                self->fetchParentFolders(JsonFields::strings(object, "path"));
            });
        },
        [self](const HttpTaskPtr&, const Error& error) {
            mainQueue().async([self, error] {
                QV_LOG_ERROR(kLogContextDataProvider, "Error fetching folder: {}", error.description());
                const auto response = responseFromError(error);
                if (response && response->statusCode == kHTTPNotFound) {
                    // The failure is reported only after the removal has finished, so that a
                    // listener finds the mirror already without the folder.
                    self->deleteMissingFolder([self, error] { self->fail(error); });
                    return;
                }
                self->fail(error);
            });
        });
}

// Removes the local record of a folder that the service no longer has and then calls back. Without
// a record the callback runs at once, so callers can rely on it either way.
void DPFolder::deleteMissingFolder(std::function<void()> then)
{
    auto dao = DPMirror::dao(tenantID());
    auto folder = dao ? dao->folder().findByID(folderID_) : nullptr;
    if (!folder) {
        then();
        return;
    }
    // Needs the folder's path, so it comes before the removal.
    if (auto drive = ServiceRegistry::shared().vfs())
        drive->resetIndexForPrefix(folder->relativePath());
    // The folder is set to unsynced before its parent is told, so that the parent works out its
    // own status from the new state of its child.
    if (folder->syncedOrMixed()) {
        folder->setMarkedForDeletion(true);
        folder->setPrimitiveDesiredSyncStatus(DesiredSyncStatusUnsynced);
        folder->setPrimitiveCurrentSyncStatus(CurrentSyncStatusUnsynced);
        if (auto parent = folder->parent()) {
            auto effects = SyncStatusEffects::forTenant(parent->tenantID(), ServiceRegistry::shared());
            parent->childBecameUnsynced(effects);
        }
    }
    // Gone on the service: it leaves as the service's removal, which keeps unsent bytes.
    ServiceRemoval::remove({tenantID(), {folder}, {}, "gone on the service"}, std::move(then));
}

void DPFolder::fetchCollection(const std::string& collectionID)
{
    auto dao = DPMirror::dao(tenantID());
    // An empty ID counts as fetched too; whether there is a usable collection is decided in
    // continueIfPossible().
    if (collectionID.empty() || (dao && dao->collection().findByID(collectionID))) {
        collectionFetched_ = true;
        continueIfPossible();
        return;
    }
    dpCollection_ = std::make_shared<DPCollection>(collectionID);
    dpCollection_->setTenantID(tenantID());
    dpCollection_->setClient(client());
    // The nested fetch runs within this operation's slot instead of needing one of its own, for
    // which it could otherwise wait while this operation holds it.
    dpCollection_->runInSlotOf(weak_from_this());
    // This operation owns the nested one, so a strong pointer in its callbacks would form a cycle
    // and neither would be freed.
    std::weak_ptr<DPFolder> weak = std::static_pointer_cast<DPFolder>(shared_from_this());
    dpCollection_->setCollectionCompletion([weak](const std::shared_ptr<DBCollection>&) {
        if (auto self = weak.lock()) {
            self->collectionFetched_ = true;
            self->continueIfPossible();
        }
    });
    dpCollection_->setErrorCompletion([weak](const Error& error) {
        if (auto self = weak.lock())
            self->fail(error);
    });
    dpCollection_->start();
}

void DPFolder::fetchParentFolders(const std::vector<std::string>& ids)
{
    if (ids.empty()) {
        parentFoldersFetched_ = true;
        continueIfPossible();
        return;
    }
    auto session = client();
    if (!session) {
        fail(Error{kQVErrorDomain, kQVErrorInvalidState, "no HTTP session", {}});
        return;
    }
    std::string joined;
    // The IDs a and b become "a,b"; the comma is left out before the first.
    for (const auto& id : ids)
        joined += (joined.empty() ? "" : ",") + id;
    auto self = std::static_pointer_cast<DPFolder>(shared_from_this());
    (void)session->dataTask(
        "GET", "folders", {{"ids", joined}},
        [self](const HttpTaskPtr&, const nlohmann::json& object) {
            mainQueue().async([self, object] {
                // Entries without an ID are passed over. An ancestor lost that way is noticed in
                // continueIfPossible().
                for (const auto& folder : JsonFields::array(object, "folders"))
                    if (auto id = JsonFields::string(folder, "id"))
                        self->retrievedData_[*id] = folder;
                self->parentFoldersFetched_ = true;
                self->continueIfPossible();
            });
        },
        [self](const HttpTaskPtr&, const Error& error) { mainQueue().async([self, error] { self->fail(error); }); });
}

// Called after each of the two fetches. The first call returns because the other flag is still
// unset, and a call after a failure returns because of reported_.
void DPFolder::continueIfPossible()
{
    if (reported_ || !collectionFetched_ || !parentFoldersFetched_)
        return;
    auto dao = DPMirror::dao(tenantID());
    const auto& data = retrievedData_[folderID_];
    auto collection = dao ? dao->collection().findByID(JsonFields::string(data, "collection")) : nullptr;
    if (!dao || !collection) {
        fail(Error{kQVErrorDomain, kQVErrorInvalidState, "the folder's collection is unknown", {}});
        return;
    }
    // Every ancestor must be known before anything is mapped: a gap would place the folder
    // under the wrong parent.
    std::vector<std::string> chain = JsonFields::strings(data, "path");
    // The folder itself goes last: for the path a, b and folder c the chain is a, b, c.
    chain.push_back(folderID_);
    for (const auto& id : chain) {
        if (!retrievedData_.count(id)) {
            fail(Error{kQVErrorDomain, kQVErrorInvalidState, "an ancestor of the folder is missing from the answer", {}});
            return;
        }
    }
    std::shared_ptr<DBFolder> record;
    for (const auto& id : chain) {
        const auto& json = retrievedData_[id];
        // A missing "parent" is treated like "none": the folder sits directly in the collection.
        // Otherwise the parent is looked up in the mirror, so the chain has to list a parent
        // before its child, which lets a new parent be mapped first.
        const std::string parentID = JsonFields::string(json, "parent").value_or("none");
        std::shared_ptr<DBIFolder> parent = parentID == "none" ? std::static_pointer_cast<DBIFolder>(collection)
                                                               : dao->folder().findByID(parentID);
        if (!parent) {
            fail(Error{kQVErrorDomain, kQVErrorInvalidState, "the folder's parent is unknown", {}});
            return;
        }
        // Passes onlyTopMost as false, so the parent found above is used as it is and no paths or
        // new folders are collected.
        record = mapFolder(json, parent, dao->folder(), dao->collection(), std::nullopt, nullptr, nullptr, false);
        if (!record) {
            fail(Error{kQVErrorDomain, kQVErrorInvalidState, "the folder answer names no usable folder", {}});
            return;
        }
    }
    dao->save();
    // Set before the callbacks, so that a failure they bring about, or one that arrives later, is
    // not reported after the success.
    reported_ = true;
    if (folderCompletion_)
        folderCompletion_(record);
    if (auto block = successCompletionBlock())
        block(std::nullopt);
    done();
}

// Both fetches can fail on their own; the first failure is reported and ends the operation, and a
// second one returns here without calling done() again.
void DPFolder::fail(const Error& error)
{
    if (reported_)
        return;
    reported_ = true;
    if (errorCompletion_)
        errorCompletion_(error);
    if (auto block = failureCompletionBlock())
        block(error);
    done();
}

}  // namespace quorvia
