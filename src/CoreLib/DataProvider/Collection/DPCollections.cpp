/*
 * Brings the stored collections of one tenant in line with the service's list. An answer passes
 * through three places: the main queue looks up the drive's queue and directory, the private
 * context maps, sweeps and saves, and the main queue announces the result. driveQueue_ and
 * mountDirectory_ must be set before the context work starts, which reads them. Records the list
 * names are stamped with a marker made for this pass, and the sweep goes by that marker. Folders
 * are created on the drive's queue and may still be missing when success is announced.
 */
#include "CoreLib/DataProvider/Collection/DPCollections.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/DataProvider/Collection/DPCollection.h"
#include "CoreLib/DataProvider/Root/DPMirror.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/Persistence/CollectionDao.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/OwnDriveChange.h"
#include "Platform/SerialQueue.h"
#include "Platform/Uuid.h"

#include <algorithm>
#include <filesystem>
#include <typeinfo>

namespace quorvia {

namespace {

std::string lowered(std::string text)
{
    // std::tolower() is undefined for negative values, which bytes of non-ASCII text can be where
    // char is signed; hence the unsigned parameter. It works byte by byte, so it serves for
    // sorting, not for display.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string textOf(const nlohmann::json& entry, const char* key)
{
    // On an entry that is no object, find() returns end(), so such entries sort as empty text
    // instead of throwing; the mapping loop skips them later.
    auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

nlohmann::json DPCollections::params() const
{
    if (retrieveHasFolders_)
        return {{"fields", kQVCollectionData}};
    return nullptr;
}

// The type alone decides: two listings are equal whatever retrieveHasFolders_ says, and they share
// one hash.
bool DPCollections::isEqual(const DPAbstract& other) const { return typeid(other) == typeid(*this); }

std::size_t DPCollections::hash() const { return std::hash<std::string>()(typeid(*this).name()); }

std::string DPCollections::notificationNameSuccess() const { return kGetCollectionsSuccessNotification; }

std::string DPCollections::notificationNameFail() const { return kGetCollectionsFailNotification; }

bool DPCollections::isTenantSynced(const std::string& tenantID) { return DPMirror::tenantSynced(tenantID); }

HttpSession::Success DPCollections::successBlock()
{
    auto self = std::static_pointer_cast<DPCollections>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json& responseObject) {
        auto dao = DPMirror::dao(self->tenantID());
        if (!dao) {
            self->finishFailing();
            return;
        }
        // Where the drive is comes from the general store, which lives on the main thread.
        mainQueue().async([self, dao, responseObject] {
            self->driveQueue_ = DPMirror::driveQueue();
            self->mountDirectory_ = DPMirror::mountDirectory(self->tenantID());
            // The private context's records may be touched only inside perform(), so mapping,
            // sweep and save all happen there.
            dao->p_moc()->perform([self, responseObject] {
            if (!self->persistCollections(responseObject)) {
                self->finishFailing();
                return;
            }
            // Queued after persistCollections() has saved, so the completion block and the
            // observers find the new records in the store.
            mainQueue().async([self] {
                if (auto block = self->successCompletionBlock())
                    block(std::nullopt);
                self->postNotification(self->notificationNameSuccess(), {{"tenant", self->tenantID()}});
                self->done();
            });
            });
        });
    };
}

HttpSession::Failure DPCollections::failureBlock()
{
    auto self = std::static_pointer_cast<DPCollections>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error&) { self->finishFailing(); };
}

// Called from the session's blocks and from the private context, hence the move to the main
// thread. The completion block is not run on this path; a failure is told by the notification
// alone.
void DPCollections::finishFailing()
{
    auto self = std::static_pointer_cast<DPCollections>(shared_from_this());
    onMain([self] {
        self->postNotification(self->notificationNameFail(), {{"tenant", self->tenantID()}});
        self->done();
    });
}

bool DPCollections::persistCollections(const nlohmann::json& responseObject)
{
    // Without the list the answer says nothing about the collections; taking it as empty would
    // sweep every collection of the tenant.
    if (!responseObject.is_object() || !responseObject.contains("collections") || !responseObject["collections"].is_array()) {
        QV_LOG_ERROR(kLogContextDataProvider, "Collections answer without \"collections\"; the mirror is left as it is.");
        return false;
    }
    std::vector<nlohmann::json> entries(responseObject["collections"].begin(), responseObject["collections"].end());
    // The mapping order, and with it the order in which file names are made unique, must not
    // depend on the order of the answer. "Docs" with id "7" and "docs" with id "3" tie on the
    // name, so "3" is mapped first. Identifiers compare as text: "10" comes before "9".
    std::stable_sort(entries.begin(), entries.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        const std::string left = lowered(textOf(a, "name")), right = lowered(textOf(b, "name"));
        if (left != right)
            return left < right;
        return textOf(a, "id") < textOf(b, "id");
    });

    // The tenant may have gone (a sign-out) since the answer came.
    auto dao = DPMirror::dao(tenantID());
    if (!dao) {
        QV_LOG_INFO(kLogContextDataProvider, "Collections answer for a tenant no longer signed in; dropped.");
        return false;
    }
    auto& collections = dao->p_collection();
    // New for each pass, so a mark left by an earlier listing cannot pass for a current one.
    const std::string marker = makeUuid();
    std::set<std::shared_ptr<DBCollection>> excessive;
    for (const auto& entry : entries) {
        // A skipped entry is not stamped with the marker, so it does not protect a stored record
        // of the same identifier from the sweep.
        if (!entry.is_object() || entry.contains("filter-params"))
            continue;
        DPCollection::mapCollection(entry, collections, &excessive, marker);
    }
    // Must follow the whole loop: before it, no record carries the new marker and each would count
    // as an orphan.
    deleteOrphanedCollectionsFor(marker, collections);
    collections.saveToPersistentStore();
    // Folders are made here only for a tenant already synced.
    if (!excessive.empty() && isTenantSynced(tenantID()))
        createExcessiveCollections(excessive, collections);
    return true;
}

void DPCollections::deleteOrphanedCollectionsFor(const std::string& marker, CollectionDao& collectionDao)
{
    // Identifiers are collected instead of records, because these records belong to the private
    // context; the main thread looks up its own and passes over those already gone.
    std::vector<std::string> gone;
    for (const auto& orphan : collectionDao.findOrphans(marker)) {
        // Made on the drive and not yet created on the server: no answer can name it yet.
        if (PathUtil::isNewID(orphan->entityID()))
            continue;
        gone.push_back(orphan->entityID());
    }
    if (gone.empty())
        return;
    // The service no longer lists them: they leave the mirror as the service's removal, on the
    // main thread where the content keeper is asked first; nothing of it goes back to the service.
    mainQueue().async([tenantID = tenantID(), gone] {
        auto dao = DPMirror::dao(tenantID);
        if (!dao)
            return;
        for (const auto& id : gone)
            if (auto collection = dao->collection().findByID(id))
                ServiceRemoval::remove({tenantID, {collection}, {}, "no longer listed by the service"}, [] {});
    });
}

void DPCollections::createExcessiveCollections(const std::set<std::shared_ptr<DBCollection>>& collections,
                                               CollectionDao& collectionDao)
{
    auto queue = driveQueue_;
    auto directory = mountDirectory_;
    // Without a drive nothing is created, and the timeline flag stays as it was.
    if (!queue || !directory)
        return;
    std::vector<std::string> folders;
    for (const auto& collection : collections) {
        // The file name is joined to the mount directory, so it has to be a single path component.
        if (collection->isDeleted() || !PathUtil::isSafePathComponent(collection->filename()))
            continue;
        collection->setTimelineCreated(true);
        folders.push_back(*directory + "/" + collection->filename());
    }
    collectionDao.saveToPersistentStore();
    // The blocks get finished paths, so no record is read on the drive's queue.
    for (const auto& folder : folders) {
        queue->async([folder] {
            // The application's own: the drive makes no collection on the service for it.
            const OwnDriveChange own;
            std::error_code error;
            // The overload with an error code does not throw. A directory that already exists is
            // no error, so repeating this for the same folder is harmless; any other failure is
            // logged and the remaining folders still get their turn.
            std::filesystem::create_directory(folder, error);
            if (error)
                QV_LOG_ERROR(kLogContextTimeline, "Error creating collection folder: {}", error.message());
        });
    }
}

}  // namespace quorvia
