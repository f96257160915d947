/*
 * Requests a list of folders, maps the answer into the tenant's mirror and then brings the drive
 * up to date. The answer goes from the network callback to the main thread for the tenant's folder
 * name, on to the DAO's context for mapping and saving, and back to the main thread for drive
 * updates, child requests and the notification. An Outcome carries only strings and a flag over
 * that last hop, so no record leaves its context. The two identifiers and onlyTopMostShared_
 * select what is listed, and a deep listing repeats the whole path for the folders it received.
 */
#include "CoreLib/DataProvider/Folder/DPFolderChildren.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Folder/DPFolder.h"
#include "CoreLib/DataProvider/Root/DPMirror.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/JsonFields.h"
#include "CoreLib/DataProvider/Root/OrphanedContent.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/Uuid.h"

#include <algorithm>
#include <typeinfo>

namespace quorvia {

DPFolderChildren::DPFolderChildren(std::string collectionID, std::string folderID, bool deep)
    : collectionID_(std::move(collectionID)), folderID_(std::move(folderID)), deep_(deep)
{
}

std::shared_ptr<DPFolderChildren> DPFolderChildren::forCollection(const std::string& collectionID, bool deep)
{
    // The empty folder identifier is what marks this as a collection listing: the other methods
    // test which of the two strings is filled.
    return std::make_shared<DPFolderChildren>(collectionID, std::string(), deep);
}

std::shared_ptr<DPFolderChildren> DPFolderChildren::forFolder(const std::string& folderID, bool deep)
{
    return std::make_shared<DPFolderChildren>(std::string(), folderID, deep);
}

std::shared_ptr<DPFolderChildren> DPFolderChildren::forTopMostShared()
{
    // Both identifiers stay empty here, so the flag alone tells this listing apart. Without it
    // params() would send an empty parent and persistFolders() would give up for want of a
    // container.
    auto request = std::make_shared<DPFolderChildren>(std::string(), std::string(), false);
    request->onlyTopMostShared_ = true;
    request->retrieveHasSubfolders_ = true;
    return request;
}

std::optional<std::string> DPFolderChildren::rootRequestEntityID() const
{
    // Returns a copy made under the lock, so the caller holds no reference that a later set could
    // change.
    std::lock_guard lock(mutex_);
    return rootRequestEntityID_;
}

void DPFolderChildren::setRootRequestEntityID(std::optional<std::string> id)
{
    std::lock_guard lock(mutex_);
    rootRequestEntityID_ = std::move(id);
}

std::string DPFolderChildren::details() const
{
    if (onlyTopMostShared_)
        return "top-most shared";
    return collectionID_.empty() ? "folderID: " + folderID_ : "collectionID: " + collectionID_;
}

nlohmann::json DPFolderChildren::params() const
{
    nlohmann::json query = {{"fields", retrieveHasSubfolders_ ? "id,name,users,groups,collection,parent,has-subfolders,link"
                                                              : "id,name,users,groups,collection,parent,link"}};
    if (onlyTopMostShared_) {
        query["only-shared-folders"] = "true";
        query["only-top-most"] = "true";
    } else if (!collectionID_.empty()) {
        // A collection's direct children are the folders without a parent folder. Collection "c1"
        // gives collection=c1 and parent=none, while folder "f1" gives just parent=f1.
        query["collection"] = collectionID_;
        query["parent"] = "none";
    } else {
        query["parent"] = folderID_;
    }
    return query;
}

bool DPFolderChildren::shouldAbort()
{
    // A top-most listing hangs below no container, so there is none whose deletion could make it
    // pointless.
    if (onlyTopMostShared_)
        return false;
    auto dao = DPMirror::dao(tenantID());
    if (!dao)
        return true;
    std::string id = !collectionID_.empty() ? collectionID_ : folderID_;
    if (id.empty())
        id = rootRequestEntityID().value_or(std::string());
    // A container that is unknown or marked for deletion ends the request. persistFolders() checks
    // its container again, since it may vanish while the answer is under way.
    auto container = dao->iFolder().findByID(id);
    return !container || container->markedForDeletion();
}

bool DPFolderChildren::isEqual(const DPAbstract& other) const
{
    // The exact type match is what makes the static_cast below valid.
    if (typeid(other) != typeid(*this))
        return false;
    const auto& children = static_cast<const DPFolderChildren&>(other);
    // Only the two identifiers count, the same fields that hash() uses, so equal requests have
    // equal hashes. The deep flag makes no difference here.
    return children.folderID_ == folderID_ && children.collectionID_ == collectionID_;
}

std::size_t DPFolderChildren::hash() const
{
    // The factor makes the order count, so folder "a" and collection "a" do not simply swap into
    // the same sum.
    return std::hash<std::string>()(folderID_) * 31 + std::hash<std::string>()(collectionID_);
}

std::string DPFolderChildren::notificationNameSuccess() const { return kGetFoldersRetrieveSuccessNotification; }

std::string DPFolderChildren::notificationNameFail() const { return kGetFoldersRetrieveFailNotification; }

HttpSession::Success DPFolderChildren::successBlock()
{
    // The blocks below capture this shared pointer, which keeps the request alive through all the
    // thread changes.
    auto self = std::static_pointer_cast<DPFolderChildren>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json& responseObject) {
        const nlohmann::json folders = JsonFields::array(responseObject, "folders");
        // The tenant's folder name comes from the general store, which lives on the main thread.
        mainQueue().async([self, folders] {
            auto dao = DPMirror::dao(self->tenantID());
            auto store = ServiceRegistry::shared().generalStore();
            const std::string tenantFolder = store ? store->tenantFilename(self->tenantID()).value_or(std::string()) : "";
            // Without a mirror nothing can be mapped, but the request must still end and tell its
            // listeners.
            if (!dao) {
                self->finishAndFireNotification();
                return;
            }
            dao->p_moc()->perform([self, folders, tenantFolder] {
                Outcome outcome = self->persistFolders(folders, tenantFolder);
                mainQueue().async([self, outcome] {
                    // Set only after a save, so an answer that was dropped leaves the path index
                    // alone.
                    if (outcome.processed) {
                        if (auto drive = ServiceRegistry::shared().vfs())
                            drive->resetPathIndex();
                    }
                    self->updateVfsRootWithCreated(outcome.createdFolders, outcome.deletedPaths);
                    // Children are requested before this request finishes, so listeners to its
                    // notification find them already asked for.
                    self->retrieveChildrenIfNeeded(outcome.folderIDs);
                    self->finishAndFireNotification();
                });
            });
        });
    };
}

HttpSession::Failure DPFolderChildren::failureBlock()
{
    auto self = std::static_pointer_cast<DPFolderChildren>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        QV_LOG_ERROR(kLogContextDataProvider, "Error fetching folder children: {}", error.description());
        UserInfo info{{"tenantID", self->tenantID()}, {"error", error}};
        if (auto root = self->rootRequestEntityID())
            info["rootRequestEntityID"] = *root;
        self->done();
        self->postNotification(self->notificationNameFail(), std::move(info));
    };
}

// Resolves the DAOs and the container afresh, maps every entry and saves once at the end. Each
// early return leaves `processed` false and the lists empty, which turns the caller's drive and
// child steps into no-ops.
DPFolderChildren::Outcome DPFolderChildren::persistFolders(const nlohmann::json& folders, const std::string& tenantFolder)
{
    Outcome outcome;
    // The tenant may have gone (a sign-out) since the answer came.
    auto dao = DPMirror::dao(tenantID());
    if (!dao) {
        QV_LOG_INFO(kLogContextDataProvider, "Not processing {} response: the tenant is gone.", description());
        return outcome;
    }
    auto& collectionDao = dao->p_collection();
    auto& folderDao = dao->p_folder();
    const std::string marker = makeUuid();
    std::shared_ptr<DBIFolder> container;
    if (!collectionID_.empty())
        container = collectionDao.findByID(collectionID_);
    else if (!folderID_.empty())
        container = folderDao.findByID(folderID_);
    // Only a top-most listing may go on without a container, as its folders are mapped with a null
    // parent.
    if (!onlyTopMostShared_ && (!container || container->markedForDeletion())) {
        QV_LOG_INFO(kLogContextDataProvider, "Not processing {} response because parent is deleted.", description());
        return outcome;
    }
    std::vector<std::shared_ptr<DBFolder>> mapped;
    std::vector<std::shared_ptr<DBFolder>> created;
    for (const auto& entry : folders) {
        // The one marker made above is shared by all entries of this answer. mapFolder() does not
        // save, and an entry it cannot use is skipped without spoiling the rest.
        auto folder = DPFolder::mapFolder(entry, container, folderDao, collectionDao, marker, &outcome.deletedPaths,
                                          &created, onlyTopMostShared_, tenantFolder);
        if (!folder)
            continue;
        mapped.push_back(folder);
        outcome.folderIDs.push_back(folder->entityID());
    }
    // Must come before the save, so that the cleared root flags are stored together with the
    // mapped folders.
    if (onlyTopMostShared_)
        updateNoLongerRootFolders(folderDao, mapped);
    folderDao.saveToPersistentStore();
    for (const auto& folder : created)
        outcome.createdFolders.push_back(folder->entityID());
    outcome.processed = true;
    return outcome;
}

// Takes the root flag from folders the answer no longer names. With roots A, B and C stored and an
// answer of A and C, B loses its flag; an empty answer clears them all. The comparison is by
// pointer, so both lists must come from the same context.
void DPFolderChildren::updateNoLongerRootFolders(FolderDao& folderDao, const std::vector<std::shared_ptr<DBFolder>>& folders)
{
    for (const auto& root : folderDao.findRootVisible())
        if (std::find(folders.begin(), folders.end(), root) == folders.end())
            root->setRoot(false);
    for (const auto& folder : folderDao.findNoLongerRootFolders())
        folder->setRoot(false);
}

void DPFolderChildren::updateVfsRootWithCreated(const std::vector<std::string>& created,
                                                const std::vector<std::string>& deletedPaths)
{
    if (!onlyTopMostShared_ || (created.empty() && deletedPaths.empty()))
        return;
    auto drive = ServiceRegistry::shared().vfs();
    // The former paths leave the index before the orphaned content is removed.
    for (const auto& path : deletedPaths)
        if (drive)
            drive->resetIndexForPrefix(path);
    if (!deletedPaths.empty())
        removeOrphanedContent(ServiceRegistry::shared());
    auto workspace = ServiceRegistry::shared().workspace();
    if (!workspace)
        return;
    // The new folders are fetched only from this callback, after the tenant's path was refreshed.
    // It captures strings alone and looks the tenant up again, because a sign-out may have come in
    // between.
    workspace->refreshTenantPath(tenantID(), [tenantID = tenantID(), created] {
        onMain([tenantID, created] {
            auto dao = DPMirror::dao(tenantID);
            auto manager = TenantManager::forTenant(tenantID);
            auto sync = manager ? manager->sync() : nullptr;
            if (!dao || !sync)
                return;
            for (const auto& id : created)
                if (auto folder = dao->folder().findByID(id))
                    sync->fetchDataForIFolder(folder);
        });
    });
}

// Passes deep_ on, so each child listing descends in turn. An answer with folders f2 and f3 starts
// two requests, and a branch ends where an answer holds no usable folder.
void DPFolderChildren::retrieveChildrenIfNeeded(const std::vector<std::string>& folderIDs)
{
    if (!deep_ || folderIDs.empty())
        return;
    auto provider = DPMirror::dataProvider(tenantID());
    if (!provider)
        return;
    for (const auto& id : folderIDs) {
        auto child = std::dynamic_pointer_cast<DPFolderChildren>(provider->retrieveFoldersForParent(id, deep_));
        if (!child)
            continue;
        child->setRootRequestEntityID(rootRequestEntityID());
        // Only ever switched on, so a child that already retries is not reset by a parent that
        // doesn't.
        if (retriesTransientAnswers())
            child->setRetriesTransientAnswers(true);
    }
}

// Also reached when the tenant is gone or the answer was dropped, so success here means that the
// request ended, not that anything was saved.
void DPFolderChildren::finishAndFireNotification()
{
    UserInfo info{{"tenantID", tenantID()}, {"collectionID", collectionID_}, {"folderID", folderID_}};
    auto root = rootRequestEntityID();
    if (auto dao = DPMirror::dao(tenantID())) {
        // The first filled identifier wins: collection, folder, then root request. If none is set
        // or no record matches, the info goes out without iFolderMID.
        std::string id = !collectionID_.empty() ? collectionID_ : !folderID_.empty() ? folderID_ : root.value_or("");
        if (auto container = id.empty() ? nullptr : dao->iFolder().findByID(id))
            info["iFolderMID"] = container->objectID();
    }
    if (root)
        info["rootRequestEntityID"] = *root;
    done();
    postNotification(notificationNameSuccess(), std::move(info));
}

}  // namespace quorvia
