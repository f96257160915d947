/*
 * Applies timeline entries for a document's deletion, deleted versions, placement in a collection,
 * locks, restoring and ownership to the local mirror. Apart from the ownership case, a handler
 * looks up its document by the entry's ID, changes or fetches records, and ends the entry with
 * done(). Where a removal or a metadata fetch has to finish first, the handler returns early and
 * its completion carries on, holding a shared pointer so that the handler still exists by then.
 * Records are saved before the mirror and the workspace are told which paths changed.
 */
#include "CoreLib/Timeline/THDocumentHandlers.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/Base/Theme.h"
#include "CoreLib/DataProvider/Document/DPDocument.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBLock.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Timeline/TimelineMirror.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/Uuid.h"

namespace quorvia {

namespace {

// Without a transfer manager nothing is requested and the caller is not told, so no caller may
// count on a download having started.
void downloadDocument(const std::shared_ptr<DBDocument>& document)
{
    if (auto transfers = ServiceRegistry::shared().fileTransferManager())
        transfers->download(document, true);
}

// Takes the ID and not the record, because it is called after the record has been deleted. A
// missing manager or sync object makes it a no-op.
void deleteDocumentsData(const std::shared_ptr<TenantManager>& manager, const std::string& documentID)
{
    if (auto sync = manager ? manager->sync() : nullptr)
        sync->deleteDocumentsData({documentID});
}

}  // namespace

// MARK: - Deleted

void THDocumentDeleted::handleTimelineEntry()
{
    // A missing DAO takes the same exit as an unknown document, so below the check both pointers
    // are set.
    auto tenantDao = dao();
    auto document = tenantDao ? tenantDao->document().findByID(documentID()) : nullptr;
    if (!document) {
        QV_LOG_INFO(kLogContextTimeline, "Skipping document-deleted because document doesn't exist locally.");
        done();
        return;
    }
    auto drive = ServiceRegistry::shared().vfs();
    // A delete request the drive already holds for this document skips both removal branches
    // below, and the record goes at once. Without a drive this is false and the document is
    // treated as deleted elsewhere.
    const bool deletedHere = drive && drive->hasDeleteRequestForDocument(document->entityID());
    if (!deletedHere && document->hasVisibleFile()) {
        // Its placements on the drive leave as the service's removal, which keeps what the
        // person has not sent. A placement whose own delete waits counts as deleted.
        std::vector<std::shared_ptr<DBNode>> leaving;
        // With a visible file marked for deletion, a visible unmarked one and a hidden one, the
        // first is only flagged, the second goes into leaving, and the third is left alone.
        for (const auto& file : document->files()) {
            if (!file || !file->visible())
                continue;
            if (file->markedForDeletion())
                file->setTimelineDeleted(true);
            else
                leaving.push_back(file);
        }
        // Saved before the branch, so that the flags set above are stored whether or not a removal
        // follows.
        saveTenantStore();
        if (leaving.empty()) {
            done();
            return;
        }
        // The entry stays open until the removal reports back; calling done() here as well would
        // finish it twice.
        auto self = std::static_pointer_cast<THDocumentDeleted>(shared_from_this());
        ServiceRemoval::remove({tenantID(), std::move(leaving), {}, "deleted on the service"}, [self] { self->done(); });
        return;
    }
    if (!deletedHere && ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(*document)) {
        // Not shown, yet holding the person's bytes: the door keeps them where the record puts
        // them (they go up as a new document) or sets them aside.
        std::vector<std::shared_ptr<DBNode>> leaving;
        // Visibility is not tested here, since this branch is reached only when no file is
        // visible. Files with their own delete waiting are passed over; if no others remain,
        // control falls through to the plain deletion below.
        for (const auto& file : document->files())
            if (file && !file->markedForDeletion())
                leaving.push_back(file);
        if (!leaving.empty()) {
            auto self = std::static_pointer_cast<THDocumentDeleted>(shared_from_this());
            ServiceRemoval::remove({tenantID(), std::move(leaving), {}, "deleted on the service"}, [self] { self->done(); });
            return;
        }
    }
    QV_LOG_INFO(kLogContextTimeline, "Deleting document {} from DB and from disk.", X(document->name()));
    // The ID and the folder paths are copied out before deleteObject(), because the steps after it
    // still need them and the files are reached through the document.
    const auto id = document->entityID();
    std::vector<std::string> folders;
    for (const auto& file : document->files())
        if (file)
            folders.push_back(PathUtil::stringByDeletingLastPathComponent(file->relativePath()));
    tenantDao->document().deleteObject(document, true);
    for (const auto& folder : folders)
        TimelineMirror::forgetBelow(folder);
    deleteDocumentsData(manager(), id);
    done();
}

// MARK: - Version deleted

void THDocumentVersionDeleted::handleTimelineEntry()
{
    // Only a document with downloaded content matters here: the question is whether the copy on
    // disk may be the deleted version.
    auto tenantDao = dao();
    auto document = tenantDao ? tenantDao->document().findByID(documentID()) : nullptr;
    if (!document || !document->hasDownloadedContent()) {
        QV_LOG_INFO(kLogContextTimeline, "Ignoring document-version-deleted because there is no document locally.");
        done();
        return;
    }
    const auto version = versionDetail();
    if (!version) {
        QV_LOG_WARN(kLogContextTimeline, "Skipping document-version-deleted without a readable version.");
        done();
        return;
    }
    // With version 5 on disk, a deleted version 5 or 7 leads to a fetch, while a deleted version 4
    // is ignored because the disk already holds something newer.
    if (*version >= *document->diskVersion()) {
        QV_LOG_INFO(kLogContextTimeline, "Fetching document metadata because local version needs to be updated.");
        if (auto provider = dataProvider()) {
            const auto id = document->entityID();
            auto fetch = std::dynamic_pointer_cast<DPDocument>(provider->retrieveMetadataForDocument(id, true));
            // The provider can hand back a fetch that is already running. Setting the force flag
            // on it could come too late, so only a fetch not yet executing gets the flag directly.
            if (fetch && fetch->isExecuting()) {
                // An equal fetch already under way may have read its answer without the forced
                // download: another one follows it.
                std::weak_ptr<DataProvider> weak = provider;
                // The earlier completion block is kept and called first; replacing it outright
                // would leave whoever set it without an answer.
                auto previous = fetch->successCompletionBlock();
                fetch->setSuccessCompletionBlock([previous, weak, id](const std::optional<UserInfo>& info) {
                    if (previous)
                        previous(info);
                    // The follow-up request is posted to the main queue rather than made inside
                    // the completion of the very fetch it repeats. The weak pointer lets the
                    // provider go away in the meantime, in which case no second fetch is made.
                    mainQueue().async([weak, id] {
                        if (auto later = weak.lock())
                            later->retrieveMetadataForDocument(id, true);
                    });
                });
            } else if (fetch) {
                fetch->setForceRefreshingDownloadedVersion(true);
            }
        }
    } else {
        QV_LOG_INFO(kLogContextTimeline, "Ignoring document-version-deleted because deleted version is less than local.");
    }
    // Reached without waiting for the fetch: the entry counts as handled once the request has been
    // made.
    done();
}

// MARK: - Added to collection

void THDocumentAddedToCollection::handleTimelineEntry()
{
    auto tenantDao = dao();
    if (!tenantDao) {
        done();
        return;
    }
    const auto id = documentID();
    const auto collectionID = detail("collection");
    auto collection = tenantDao->collection().findByID(collectionID);
    auto document = tenantDao->document().findByID(id);
    // An unknown collection ends the entry before any fetch, because a placement needs a parent to
    // hang on.
    if (!collection) {
        QV_LOG_INFO(kLogContextTimeline, "Skipping document-added-to-collection {} because collection {} is unknown.", X(id),
                    X(collectionID.value_or("")));
        done();
        return;
    }
    if (document && document->fileForRootNode(collection)) {
        QV_LOG_INFO(kLogContextTimeline, "Ignoring document-added-to-collection because document is already in collection");
        done();
        return;
    }
    if (document) {
        addPlacement(document, collection);
        return;
    }
    // A missing document is fetched only if the collection's children were fetched or the
    // collection is synced. fetched_ allows one fetch per handler, so the second pass cannot start
    // another.
    if (fetched_ || !(collection->childrenFetched() || collection->synced())) {
        QV_LOG_INFO(kLogContextTimeline, "{}: no document and collection not fetched thus not fetching doc {}", className(), X(id));
        done();
        return;
    }
    QV_LOG_INFO(kLogContextTimeline, "{}: no document; fetching document metadata for {}", className(), X(id));
    fetched_ = true;
    auto self = std::static_pointer_cast<THDocumentAddedToCollection>(shared_from_this());
    fetchDocumentThen(id, [self] { self->didRetrieveDocumentMetadata(); });
}

// Runs the whole handler again rather than adding the placement directly: the fetch may have
// created it already, and the check for an existing placement then ends the entry without a
// duplicate.
void THDocumentAddedToCollection::didRetrieveDocumentMetadata()
{
    auto tenantDao = dao();
    if (tenantDao && tenantDao->document().findByID(documentID())) {
        handleTimelineEntry();
        return;
    }
    QV_LOG_WARN(kLogContextTimeline, "{}: document {} metadeta fetched but there is no doc in DB. Finishing handler.", className(),
                X(documentID()));
    done();
}

// Expects a document with no placement in this collection yet, which the caller has checked. The
// offline state follows from two facts: whether the document had a synced file before, and whether
// the collection is synced.
void THDocumentAddedToCollection::addPlacement(const std::shared_ptr<DBDocument>& document, const std::shared_ptr<DBCollection>& collection)
{
    auto tenantDao = dao();
    // Taken before the new placement exists: it would count itself once in a synced collection.
    const bool documentSynced = document->hasSyncedFile();
    auto file = tenantDao->file().insertNew();
    file->setEntityID(makeUuid());
    file->setParent(collection);
    file->setDocument(document);
    // The parent is set first because uniqueFilename() is given no container to compare names in.
    file->setFilename(file->uniqueFilename(StringUtil::normalize(document->name())));
    saveTenantStore();

    const bool collectionSynced = collection->synced();
    auto effects = statusEffects();
    // Both synced: the file only has to be reported complete. If only the document is synced, the
    // file is first given its own desired status, as the collection does not supply one. If only
    // the collection is synced, the content has to be downloaded.
    if (documentSynced && collectionSynced) {
        file->didCompleteSyncing(effects);
    } else if (documentSynced) {
        effects.setDesiredSyncStatus(file, DesiredSyncStatusSynced);
        file->didCompleteSyncing(effects);
        saveTenantStore();
    } else if (collectionSynced) {
        QV_LOG_INFO(kLogContextTimeline, "{}: Downloading document because it's added to synced collection", className());
        downloadDocument(document);
    } else {
        auto theme = ServiceRegistry::shared().theme();
        // Neither side is synced, so the file is shown as a placeholder and its name carries the
        // cloud extension. The name changes after the first save, hence the second one.
        file->setFilename(PathUtil::stringByAppendingCloudExtension(file->filename(), theme ? theme->cloudExtension() : ""));
        saveTenantStore();
    }
    TimelineMirror::forgetBelow(collection->relativePath());
    if (auto desktop = ServiceRegistry::shared().workspace())
        desktop->refreshPath(collection->fullPath());
    done();
}

// MARK: - Locks, restore, ownership

void THDocumentLockAdded::handleTimelineEntry()
{
    auto tenantDao = dao();
    auto document = tenantDao ? tenantDao->document().findByID(documentID()) : nullptr;
    const auto kind = detail("lock");
    if (!document) {
        QV_LOG_WARN(kLogContextTimeline, "{}: local document {} not found.", className(), X(documentID()));
        done();
        return;
    }
    // Checked before getExistingOrNew(), which would otherwise create a lock record with an empty
    // kind.
    if (!kind || kind->empty()) {
        QV_LOG_WARN(kLogContextTimeline, "{}: lock without a kind for document {}.", className(), X(documentID()));
        done();
        return;
    }
    auto lock = tenantDao->lock().getExistingOrNew(*kind);
    document->addLocksObject(lock);
    // An entry whose creator is missing or not a string clears the holder, so a former holder's
    // name is not left on the new lock.
    const auto& creator = entry().contains("creator") ? entry()["creator"] : TimelineEntry();
    document->setLockedBy(creator.is_string() ? std::optional(creator.get<std::string>()) : std::nullopt);
    saveTenantStore();
    done();
}

void THDocumentLockRemoved::handleTimelineEntry()
{
    auto tenantDao = dao();
    auto document = tenantDao ? tenantDao->document().findByID(documentID()) : nullptr;
    const auto kind = detail("lock");
    if (!document || !kind || kind->empty()) {
        done();
        return;
    }
    auto lock = tenantDao->lock().getExistingOrNew(*kind);
    document->removeLocksObject(lock);
    // The holder belongs to the document and not to a single lock: with two kinds set, removing
    // one keeps lockedBy, and removing the second clears it.
    if (document->locks().empty())
        document->setLockedBy(std::nullopt);
    saveTenantStore();
    done();
}

void THDocumentRestoredFromTrash::handleTimelineEntry()
{
    const auto id = documentID();
    QV_LOG_INFO(kLogContextTimeline, "Handling THDocumentRestoredFromTrash. Fetching doc metadata: {}", X(id));
    auto self = std::static_pointer_cast<THDocumentRestoredFromTrash>(shared_from_this());
    // The document is looked up by ID after the fetch, since the fetch may be what brings it into
    // the database. If it is still missing, the entry ends; otherwise refreshThenFinish() takes
    // over with the paths of its files.
    fetchDocumentThen(id, [self, id] {
        auto tenantDao = self->dao();
        auto document = tenantDao ? tenantDao->document().findByID(id) : nullptr;
        if (!document) {
            self->done();
            return;
        }
        for (const auto& file : document->files())
            if (file)
                TimelineMirror::forgetParentOf(file->relativePath());
        self->refreshThenFinish(document->fullPaths());
    });
}

void THDocumentOwnershipChanged::handleTimelineEntry()
{
    // The entry changes no records, but done() is still needed to finish it.
    QV_LOG_INFO(kLogContextTimeline, "Nothing to do for document-ownership-changed event.");
    done();
}

}  // namespace quorvia
