/*
 * Applies collection events from the timeline to the tenant's local records and to the drive. Each
 * handler looks up the collection by the identifier in the event, then changes the records, sends
 * an echo to the drive, fetches listings again or hands the content to ServiceRemoval. Paths with
 * nothing left to do call done() directly; the others leave finishing to the operation they start
 * or to its callback. Callbacks that outlive the call hold a shared pointer to the handler, or
 * look records up again by identifier.
 */
#include "CoreLib/Timeline/THCollectionHandlers.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/DataProvider/Root/OrphanedContent.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Timeline/TimelineMirror.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

namespace {

// A missing general store or tenant record counts as not synced, which sends a new collection down
// the path without an echo.
bool tenantSynced(const std::string& tenantID)
{
    auto general = GeneralStore::daoOf(ServiceRegistry::shared());
    auto record = general ? general->tenant().findByID(tenantID) : nullptr;
    return record && record->synced();
}

}  // namespace

void THCollectionCreated::handleTimelineEntry()
{
    auto collectionID = detail("collection");
    auto name = detail("name");
    auto tenantDao = dao();
    if (!tenantDao || !DPMirrorAccess::isUsableServerID(collectionID) || !name) {
        QV_LOG_WARN(kLogContextTimeline, "Skipping collection-created without a usable collection and name.");
        done();
        return;
    }
    // A repeated event must not insert a second record; the existing one is left as it is, even if
    // the event carries another name.
    if (tenantDao->collection().findByID(*collectionID)) {
        QV_LOG_INFO(kLogContextTimeline, "Ignoring collection-created because collection already exists.");
        done();
        return;
    }
    auto collection = tenantDao->collection().insertNew();
    collection->setEntityID(*collectionID);
    collection->setName(*name);
    collection->setRoot(true);
    // The display name keeps the text of the event, while the file name is normalised first and
    // then made unique.
    collection->setFilename(collection->uniqueFilename(normalizedName(*name)));

    // In a synced tenant the new directory has to appear on the drive, so the record goes with the
    // echo instead of through the save below.
    if (tenantSynced(tenantID())) {
        echo({{collection, DriveEcho::Operation::CreateDirectory, collection->fullPath(), {}, {}, {}}},
             "Error creating collection folder: ");
        return;
    }
    saveTenantStore();
    if (!cloudViewEnabled()) {
        done();
        return;
    }
    // The parent is forgotten before it is refreshed, so that the refresh does not work from what
    // was remembered without the new collection. For a collection at /Drive/Acme/Reports the
    // refreshed path is /Drive/Acme.
    TimelineMirror::forgetParentOf(collection->relativePath());
    refreshThenFinish({PathUtil::stringByDeletingLastPathComponent(collection->fullPath())});
}

void THCollectionRenamed::handleTimelineEntry()
{
    auto collectionID = detail("collection");
    auto name = detail("name");
    auto tenantDao = dao();
    auto collection = tenantDao && collectionID ? tenantDao->collection().findByID(*collectionID) : nullptr;
    if (!collection || !name) {
        done();
        return;
    }
    const auto normalized = normalizedName(*name);
    // This compares with the normalised name before it is made unique. A collection whose file
    // name had to differ for uniqueness gets past this test and meets the second comparison below.
    if (collection->filename() == normalized) {
        done();
        return;
    }
    // The person renamed the collection on this drive since: that name goes to the service after
    // this one and stays.
    if (auto drive = ServiceRegistry::shared().vfs();
        drive && drive->hasNameOrPlaceChangeWaiting(tenantID(), collection->objectID())) {
        QV_LOG_INFO(kLogContextTimeline, "Keeping the name {} its rename on the drive gave; it goes to the service next.",
                    X(collection->filename()));
        done();
        return;
    }
    // Taken before setName overwrites it, because the callback given to the echo needs it to put
    // the display name back.
    const auto previousName = collection->name();
    collection->setName(*name);
    const auto filename = collection->uniqueFilename(normalized);
    // With no visible directory, or no change of file name, there is nothing to move on the drive:
    // the display name and file name are saved in the records alone.
    if (!collection->visible() || filename == collection->filename()) {
        // Read before the file name changes, so that the old location is the one forgotten.
        const auto oldRelativePath = collection->relativePath();
        collection->setFilename(filename);
        saveTenantStore();
        TimelineMirror::forgetParentOf(oldRelativePath);
        done();
        return;
    }
    const auto path = collection->fullPath();
    // Only the last component changes: /Drive/Acme/Old with the file name New gives
    // /Drive/Acme/New.
    const auto destination = PathUtil::stringByDeletingLastPathComponent(path) + "/" + filename;
    // Found again by identifier: the context keeps a record only while someone holds it.
    std::weak_ptr<ManagedObjectContext> weakContext = collection->managedObjectContext();
    const auto id = collection->objectID();
    echo({{collection, DriveEcho::Operation::Rename, path, destination, {},
           [weakContext, id, previousName] {
               // If the context or the record is gone by now, the cast yields null and there is no
               // name to restore.
               auto context = weakContext.lock();
               if (auto renamed = std::dynamic_pointer_cast<DBCollection>(context ? context->objectWithID(id) : nullptr))
                   renamed->setName(previousName);
           }}},
         "Error renaming collection folder: ");
}

// A missing identifier becomes an empty string, which removeCollection treats as an unknown
// collection.
void THCollectionDeleted::handleTimelineEntry() { removeCollection(detail("collection").value_or("")); }

void THCollectionDeleted::removeCollection(const std::string& collectionID)
{
    auto tenantDao = dao();
    auto collection = tenantDao && !collectionID.empty() ? tenantDao->collection().findByID(collectionID) : nullptr;
    if (!collection) {
        QV_LOG_INFO(kLogContextTimeline, "Skipping collection-deleted because collection doesn't exist locally.");
        done();
        return;
    }
    // The callback owns the handler, so it still exists when the removal reports back and done()
    // is called.
    auto self = std::static_pointer_cast<THCollectionDeleted>(shared_from_this());
    ServiceRemoval::remove({tenantID(), {collection}, {}, "erased on the service"}, [self] { self->done(); });
}

void THCollectionShared::handleTimelineEntry()
{
    auto collectionID = detail("collection");
    auto tenantDao = dao();
    // A collection already in the store needs no new listing.
    if (tenantDao && collectionID && tenantDao->collection().findByID(*collectionID)) {
        done();
        return;
    }
    refetchRootContainers();
}

void THCollectionUnshared::handleTimelineEntry()
{
    const auto user = detail("user").value_or("");
    // Another user's loss of access changes nothing here; an event that names no user is treated
    // as concerning the signed-in one.
    if (user.empty() || user == signedInUserID()) {
        refetchRootContainers();
        return;
    }
    done();
}

void THCollectionAuditingEnabled::handleTimelineEntry()
{
    auto collectionID = detail("collection");
    auto tenantDao = dao();
    auto collection = tenantDao && collectionID ? tenantDao->collection().findByID(*collectionID) : nullptr;
    if (!collection) {
        finishAuditing();
        return;
    }
    // Its content leaves the drive until the person opts in; the collection's record stays.
    auto self = std::static_pointer_cast<THCollectionAuditingEnabled>(shared_from_this());
    // The children are handed over for removal and the collection itself in the separate second
    // list. The callback looks the collection up again, as its record may have gone meanwhile, and
    // finishes in either case.
    ServiceRemoval::remove({tenantID(), collection->children(), {collection}, "auditing turned on"}, [self, collectionID] {
        auto tenantDao = self->dao();
        auto collection = tenantDao ? tenantDao->collection().findByID(*collectionID) : nullptr;
        if (collection)
            self->markAudited(collection, *tenantDao);
        self->finishAuditing();
    });
}

void THCollectionAuditingEnabled::markAudited(const std::shared_ptr<DBCollection>& collection, DAOTenant& tenantDao)
{
    const auto relativePath = collection->relativePath();
    const auto fullPath = collection->fullPath();
    collection->setAuditing(true);
    collection->setNeedsOptIn(true);
    // Current and desired status both drop to 0, so the collection is no longer marked as wanted
    // while it awaits opt-in.
    statusEffects().setCurrentSyncStatus(collection, 0);
    collection->setDesiredSyncStatus(0);
    // What the drive did not show left the mirror without an echo.
    for (const auto& child : collection->children()) {
        if (!child)
            continue;
        auto file = std::dynamic_pointer_cast<DBFile>(child);
        // A child that is not a file is deleted as a record.
        if (!file) {
            tenantDao.iFolder().deleteObject(child, false);
            continue;
        }
        auto document = file->document();
        // A document can have several files. With one file, or no document, the file record is
        // deleted; with three, this file is only detached from the collection and its record
        // stays.
        if (!document || document->files().size() <= 1)
            tenantDao.file().deleteObject(file, false);
        else
            collection->removeChildrenObject(file);
    }
    // The records are saved before the remembered paths are dropped and the desktop is refreshed,
    // so the refresh follows the finished change.
    tenantDao.collection().saveToPersistentStore();
    TimelineMirror::forgetBelow(relativePath);
    if (auto desktop = ServiceRegistry::shared().workspace())
        desktop->refreshPath(fullPath);
}

void THCollectionAuditingEnabled::finishAuditing()
{
    if (auto finder = ServiceRegistry::shared().finder())
        finder->reloadData();
    removeOrphanedContent(ServiceRegistry::shared());
    auto self = std::static_pointer_cast<THCollectionAuditingEnabled>(shared_from_this());
    // The event ends half a second after the reload and clean-up, and the timer's callback keeps
    // the handler alive until then.
    mainQueue().after(kFinishDelay, [self] { self->done(); });
}

void THCollectionOptedIn::handleTimelineEntry()
{
    auto collectionID = detail("collection");
    auto tenantDao = dao();
    auto collection = tenantDao && collectionID ? tenantDao->collection().findByID(*collectionID) : nullptr;
    // Without a record the opt-out took it off this drive: the listing brings it back.
    if (tenantDao && collectionID && (!collection || collection->needsOptIn())) {
        // Reached when the record is absent or still awaits opt-in; a collection already opted in
        // goes straight to done().
        refetchCollections();
        return;
    }
    done();
}

void THCollectionOptedOut::handleTimelineEntry()
{
    auto collectionID = detail("collection");
    auto tenantDao = dao();
    auto collection = tenantDao && collectionID ? tenantDao->collection().findByID(*collectionID) : nullptr;
    if (!collection) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<THCollectionOptedOut>(shared_from_this());
    // Opting out removes the collection itself, whereas the auditing event removes only its
    // children.
    ServiceRemoval::remove({tenantID(), {collection}, {}, "opted out on the service"}, [self] { self->done(); });
}

}  // namespace quorvia
