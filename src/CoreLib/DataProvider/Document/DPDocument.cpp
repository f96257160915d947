/*
 * Reads one document's metadata from the service and folds it into the local mirror: the document
 * record, its locks, and a file record for the folders and collections it is filed in. Mapping
 * runs inside the p_moc() context and collects renames and main-thread effects as it goes. The
 * success block saves, applies the effects, and lets followUp tell the drive and start a download
 * if one is due. Local changes the service has not received, such as a rename, a move or unsent
 * bytes, take precedence over the answer. A 404 removes the document from the mirror instead.
 */
#include "CoreLib/DataProvider/Document/DPDocument.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/DeleteUtil.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/DataProvider/Document/OwnVersions.h"
#include "CoreLib/DataProvider/Root/DPMirror.h"
#include "CoreLib/DataProvider/Root/JsonFields.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Filter/FilterParams.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBLock.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/LeftoverFileRepair.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/SerialQueue.h"
#include "Platform/Uuid.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

namespace quorvia {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can become.
std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Yields an empty optional rather than a zero date when there is no value, so that the setters in
// mapDocument clear the field instead of storing the epoch.
std::optional<Date> dateOf(const nlohmann::json& data, const char* key)
{
    auto seconds = JsonFields::dateSeconds(data, key);
    return seconds ? std::optional<Date>(Date{*seconds}) : std::nullopt;
}

// The identifier is a fresh local UUID, not one from the service. The filename is left unset,
// which resolveFilenameForFile takes as a first naming with no old name to carry over. The caller
// has to name the file and save it.
std::shared_ptr<DBFile> newFile(DAOTenant& dao, const std::shared_ptr<DBDocument>& document,
                                const std::shared_ptr<DBIFolder>& container)
{
    auto file = dao.p_file().insertNew();
    file->setEntityID(makeUuid());
    file->setDocument(document);
    file->setParent(container);
    return file;
}

// A file of the document in `root`'s collection at a place the answer does not name: a folder
// not among the document's folders, or the collection's top level while the answer names one of
// that collection's folders. The document was moved there, by the person (the move may not have
// reached the service yet) or by someone else (the timeline carries it out on the drive): the
// answer never puts a file back where it was.
std::shared_ptr<DBFile> fileMovedElsewhere(const std::vector<std::shared_ptr<DBFile>>& files,
                                           const std::shared_ptr<DBNode>& root, const std::vector<std::string>& folderIDs,
                                           DAOTenant& dao)
{
    // Without a root there is no collection to compare in, so nothing counts as moved.
    if (!root)
        return nullptr;
    // Decides whether the collection's top level counts as a place the answer names. Folders not
    // yet in the mirror cannot be placed in a collection and do not count here.
    const bool namesAFolderHere = std::any_of(folderIDs.begin(), folderIDs.end(), [&](const std::string& id) {
        auto folder = dao.p_folder().findByID(id);
        return folder && folder->rootNode() == root;
    });
    for (const auto& file : files) {
        auto parent = file ? file->parent() : nullptr;
        if (!parent || file->rootNode() != root)
            continue;
        // Example: the answer names folder F1 of this collection. A file in F1 is named and passed
        // over; a file in F2 is returned, and so is one at the top level, because namesAFolderHere
        // is true. Had the answer named no folder of this collection, the file at the top level
        // would be in its proper place.
        const bool atTop = parent->type() != NodeTypeFolder;
        const bool named = atTop ? !namesAFolderHere
                                 : std::find(folderIDs.begin(), folderIDs.end(), parent->entityID()) != folderIDs.end();
        if (!named)
            return file;
    }
    return nullptr;
}

// The answer with the name the person gave the document on this drive while that rename has not
// reached the service: the old name the answer still carries would show on the drive until the
// rename went up, and a save to the new name in between made a second document.
std::optional<nlohmann::json> withNameGivenOnTheDrive(const nlohmann::json& data, const DBDocument& document)
{
    const std::string given = document.name();
    const auto answered = JsonFields::string(data, "filename");
    // The answered name is normalised first because mapDocument stores names in that form; a mere
    // difference in form is then not taken for a rename. A record without a name has nothing to
    // keep.
    if (given.empty() || !answered || StringUtil::normalize(*answered) == given)
        return std::nullopt;
    auto drive = ServiceRegistry::shared().vfs();
    const auto files = document.files();
    // One file with a waiting rename is enough, as the name belongs to the document and its files
    // take theirs from it.
    const bool waiting = drive && std::any_of(files.begin(), files.end(), [&](const std::shared_ptr<DBFile>& file) {
        return file && drive->hasRenameWaitingOfFile(*file);
    });
    if (!waiting)
        return std::nullopt;
    QV_LOG_INFO(kLogContextDataProvider, "{} keeps the name given on the drive; its rename has not reached the service.",
                X(given));
    // Works on a copy, because the answer is const and the caller still holds it.
    auto renamed = data;
    renamed["filename"] = given;
    return renamed;
}

}  // namespace

// MARK: - Main-thread effects of mapping

void DPDocument::MainThreadEffects::apply(const std::string& tenantID) const
{
    // Spares the hop to the main thread when mapping left nothing to do there.
    if (filesCompletedSyncing.empty() && !tenantBecameMixed)
        return;
    // Copies the lists and the tenant identifier, so the lambda does not depend on this object
    // still existing when it runs. Files travel as identifiers and are looked up again in the
    // main-thread store; one deleted in the meantime is skipped.
    onMain([files = filesCompletedSyncing, mixed = tenantBecameMixed, tenantID] {
        if (auto dao = DPMirror::dao(tenantID)) {
            auto effects = SyncStatusEffects::forTenant(tenantID, ServiceRegistry::shared());
            for (const auto& id : files)
                if (auto file = dao->file().findByID(id))
                    file->didCompleteSyncing(effects);
        }
        if (!mixed)
            return;
        auto general = GeneralStore::daoOf(ServiceRegistry::shared());
        auto tenant = general ? general->tenant().findByID(tenantID) : nullptr;
        // Raises only a tenant that is neither synced nor mixed, so a fully synced tenant is not
        // lowered to mixed.
        if (tenant && !tenant->syncedOrMixed()) {
            tenant->setSyncStatus(TenantSyncStatusMixed);
            general->save();
        }
    });
}

// MARK: - The read

DPDocument::DPDocument(std::string documentID) : documentID_(std::move(documentID)) {}

nlohmann::json DPDocument::params() const { return {{"includes", kQVDocumentData}}; }

bool DPDocument::isEqual(const DPAbstract& other) const
{
    // The exact type check makes the static_cast below valid and keeps a subclass from equalling
    // its base.
    if (typeid(other) != typeid(*this))
        return false;
    const auto& document = static_cast<const DPDocument&>(other);
    // A forced and an unforced read of the same document stay distinct, because downloadIfNeeded
    // treats them differently. "AB12" and "ab12" with the same flag are equal.
    return document.forceRefreshingDownloadedVersion_ == forceRefreshingDownloadedVersion_ &&
           lowered(document.documentID_) == lowered(documentID_);
}

// Equal operations differ at most in letter case, so the hash is of the lower-cased identifier.
std::size_t DPDocument::hash() const { return std::hash<std::string>()(lowered(documentID_)); }

std::string DPDocument::notificationNameSuccess() const { return kGetDocumentSuccessNotification; }

std::string DPDocument::notificationNameFail() const { return kGetDocumentFailNotification; }

// The block holds the operation through self, so it outlives the hops to the store context and
// back to the main thread. Each way out has to reach done(), either here or through followUp and
// finishSuccessfully.
HttpSession::Success DPDocument::successBlock()
{
    auto self = std::static_pointer_cast<DPDocument>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json& responseObject) {
        auto dao = DPMirror::dao(self->tenantID());
        // Without a store or a JSON object there is nothing to map, so the read ends as failed
        // before the store is touched.
        if (!dao || !responseObject.is_object()) {
            QV_LOG_ERROR(kLogContextDataProvider, "Error retrieving document {} metadata: {}.", X(self->documentID_),
                         "unusable answer");
            self->postNotification(self->notificationNameFail(), {{"documentID", self->documentID_}});
            self->done();
            return;
        }
        // Tells mapDocument when the question was asked, so that an answer older than this
        // client's own upload does not set the version back.
        const auto asked = self->askedMark();
        dao->p_moc()->perform([self, dao, responseObject, asked] {
            const std::string id = JsonFields::string(responseObject, "id").value_or(std::string());
            auto existing = id.empty() ? nullptr : dao->p_document().findByID(id);
            // Read before mapDocument overwrites it. downloadIfNeeded later compares it with the
            // new version; an empty value means the document was not known, or had no version,
            // before this answer.
            const std::optional<std::int64_t> previousVersion = existing ? existing->version() : std::nullopt;

            MainThreadEffects effects;
            // Entries left from an earlier run would be read by resolveFilenameForFile as old
            // names of this one.
            self->fileRenames_.clear();
            auto document = mapDocument(responseObject, *dao, true, &self->fileRenames_, nullptr, effects, asked);
            // Null means the identifier was unusable or the document belongs to an upload still
            // waiting for its answer. Both end as a failed read, with nothing saved here.
            if (!document) {
                self->postNotification(self->notificationNameFail(), {{"documentID", self->documentID_}});
                self->done();
                return;
            }
            // Saved before any work goes to the main thread, which finds the new records again by
            // identifier.
            dao->p_document().saveToPersistentStore();

            std::vector<Follow> follows;
            bool renamed = false;
            // Sorts the files into what the drive must be told. Creation is checked first, since a
            // file the drive has not shown yet has no old entry to rename; a file without a
            // recorded rename just gets a refresh.
            for (const auto& file : document->files()) {
                if (file->timelineCreated() && file->visible()) {
                    follows.push_back({file->entityID(), Follow::Kind::Create, {}});
                    continue;
                }
                auto rename = self->fileRenames_.find(file->entityID());
                if (rename != self->fileRenames_.end()) {
                    // Mapping left the file under its unique name and recorded the final one,
                    // which may add the cloud extension. The final name is taken here, together
                    // with the Follow that tells the drive about it.
                    file->setFilename(rename->second.newFilename);
                    renamed = true;
                    follows.push_back({file->entityID(), Follow::Kind::Rename, rename->second});
                    continue;
                }
                follows.push_back({file->entityID(), Follow::Kind::Refresh, {}});
            }
            if (renamed)
                dao->p_file().saveToPersistentStore();
            // Comes after the saves, because the effects look the files up from the main thread.
            effects.apply(self->tenantID());
            // Only identifiers, names and plain values cross to the main thread; the records
            // themselves stay with their context.
            mainQueue().async([self, follows, previousVersion, id, responseObject] {
                self->followUp(follows, previousVersion, id, responseObject);
            });
        });
    };
}

// Runs on the main thread once the mapping is saved. The drive is told of the files first, then a
// download is considered, and the operation finishes even when the tenant's store is no longer
// there.
void DPDocument::followUp(const std::vector<Follow>& follows, std::optional<std::int64_t> previousVersion,
                          const std::string& mappedDocumentID, const nlohmann::json& data)
{
    auto dao = DPMirror::dao(tenantID());
    if (dao) {
        auto drive = ServiceRegistry::shared().vfs();
        for (const auto& follow : follows) {
            // The file may have been deleted between the save and this call, so a missing one is
            // passed over.
            auto file = dao->file().findByID(follow.fileID);
            if (!file)
                continue;
            switch (follow.kind) {
            case Follow::Kind::Create: createFileInVFS(file); break;
            case Follow::Kind::Rename: {
                const std::string parentPath = PathUtil::stringByDeletingLastPathComponent(file->relativePath());
                if (drive) {
                    // With no old name there is no single stale entry to drop, so the index below
                    // the whole parent is reset. Otherwise just the old path is, e.g. "/A/old.txt"
                    // when the file is now "/A/new.txt".
                    if (follow.rename.oldFilename.empty())
                        drive->resetIndexForPrefix(parentPath);
                    else
                        drive->resetIndexForPath(parentPath + "/" + follow.rename.oldFilename);
                }
                // Refreshes the parent rather than the file, because the listing loses one name
                // and gains another.
                DPMirror::refreshPath(PathUtil::stringByDeletingLastPathComponent(file->fullPath()));
                break;
            }
            case Follow::Kind::Refresh: DPMirror::refreshPath(file->fullPath()); break;
            }
        }
        // Looks up the identifier the answer carried, which is the one the record was stored
        // under; documentID_ may differ from it in letter case.
        if (auto document = dao->document().findByID(mappedDocumentID))
            downloadIfNeeded(document, previousVersion);
    }
    finishSuccessfully(data);
}

// The completion block runs before the notification, and done() comes last, when both have been
// given the result. Without data the notification carries the identifier alone.
void DPDocument::finishSuccessfully(const std::optional<nlohmann::json>& data)
{
    if (auto block = successCompletionBlock())
        block(std::nullopt);
    UserInfo info{{"documentID", documentID_}};
    if (data)
        info["document-data"] = JsonFields::toValue(*data);
    postNotification(notificationNameSuccess(), std::move(info));
    done();
}

// Makes a new file known to the drive by touching its path through the mounted file system. That
// work goes to the drive's queue, so the main thread does not wait on it.
void DPDocument::createFileInVFS(const std::shared_ptr<DBFile>& file)
{
    auto directory = DPMirror::mountDirectory(tenantID());
    auto relative = file->path();
    auto queue = DPMirror::driveQueue();
    if (!queue || !directory || !relative) {
        // No drive to create it on: the drive lists the mirror as it is when it mounts, and the
        // marker would hide the file there.
        file->setTimelineCreated(false);
        if (auto dao = DPMirror::dao(tenantID()))
            dao->save();
        return;
    }
    const std::string path = *directory + *relative;
    queue->async([path, tenantID = tenantID()] {
        // Waits for the main thread, so that an existing conflict list is reloaded before the path
        // is touched.
        syncOnMain([&] {
            auto manager = TenantManager::forTenant(tenantID);
            auto conflicts = manager ? manager->conflictManager() : nullptr;
            if (conflicts && conflicts->hasConflicts())
                conflicts->reloadData();
        });
        int failure = 0;
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) {
            // Null times set both timestamps to now, which touches an existing path without
            // altering its content.
            if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0)
                failure = errno;
        } else {
            // There is no O_TRUNC, so a file that appeared since the stat keeps its bytes.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                failure = errno;
            else
                ::close(fd);
        }
        // A failure is only logged; the record stays in the mirror and the read goes on to finish.
        if (failure != 0)
            QV_LOG_ERROR(kLogContextDataProvider, "Error {} creating new file {} in DPDocument.", failure, X(path));
    });
}

// True means the old content is gone and the record no longer claims a version on disk, so the
// caller may download. False leaves the disk version as it was, and the caller then skips the
// download.
bool DPDocument::dropContentOfReusedVersion(DBDocument& document)
{
    // A deleted version's number is given to the next upload, so equal numbers do not mean equal
    // bytes. Content with a local change on its way or in conflict is left alone.
    if (!ContentKeeper::of(ServiceRegistry::shared()).mayReplaceCurrentVersion(document))
        return false;
    if (auto folder = document.dataVersionURL()) {
        Error error;
        // Returns before the disk version is cleared: a record saying nothing is on disk, while
        // some of it may be, would be wrong.
        if (!DeleteUtil::removeDataItem(*folder, &error)) {
            QV_LOG_ERROR(kLogContextDataProvider, "Could not remove the content of {} to download it again: {}",
                         X(document.entityID()), error.description());
            return false;
        }
    }
    QV_LOG_INFO(kLogContextDataProvider, "Downloading {} again: its version on disk was deleted on the server.",
                X(document.name()));
    // Cleared only after the removal succeeded, and saved at once so the record matches the disk.
    document.setDiskVersion(std::nullopt);
    if (auto dao = DPMirror::dao(tenantID()))
        dao->save();
    return true;
}

// Decides from three numbers: the version before this answer, the one recorded now and the one on
// disk. A document without a synced file is not downloaded, not even when forced.
void DPDocument::downloadIfNeeded(const std::shared_ptr<DBDocument>& document, std::optional<std::int64_t> previousVersion)
{
    if (!document->hasSyncedFile())
        return;
    const auto version = document->version();
    const auto diskVersion = document->diskVersion();
    if (forceRefreshingDownloadedVersion_) {
        // Forced read: with 3 before, 3 now and 3 on disk, the content is dropped first and
        // fetched again, or kept if it may not be replaced. With 2 on disk and 3 now, the download
        // starts without dropping anything.
        if (previousVersion && version == diskVersion && !dropContentOfReusedVersion(*document))
            return;
    } else {
        // Unforced read: with 3 before, 4 now and 3 on disk, neither check stops it and a visible
        // file leads to a download. With 4 before and 4 now, this answer brought nothing newer and
        // it stops here. Without a version on disk both checks are passed over.
        if (diskVersion && previousVersion && version && *previousVersion >= *version)
            return;
        if (diskVersion && version && *diskVersion >= *version)
            return;
        if (!document->hasVisibleFile())
            return;
    }
    if (auto transfers = ServiceRegistry::shared().fileTransferManager())
        transfers->download(document);
}

// Treats a 404 as news that the document is gone and clears it from the mirror; other errors leave
// the mirror alone and end as a failed read. A 404 without an open store also counts as a plain
// failure, since there is nothing to delete from.
HttpSession::Failure DPDocument::failureBlock()
{
    auto self = std::static_pointer_cast<DPDocument>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        const auto response = responseFromError(error);
        auto dao = DPMirror::dao(self->tenantID());
        if (response && response->statusCode == kHTTPNotFound && dao) {
            QV_LOG_WARN(kLogContextDataProvider, "Got 404 fetching document {}. Deleting it from DB.", X(self->documentID_));
            onMain([self, dao] {
                // Deletes the record inside the store context, then reports from the main thread.
                // The success notification is posted because the mirror now agrees with the
                // service.
                auto forget = [self, dao] {
                    dao->p_moc()->perform([self, dao] {
                        dao->p_document().deleteEntityWithID(self->documentID_, true);
                        mainQueue().async([self] {
                            self->postNotification(self->notificationNameSuccess(), {{"documentID", self->documentID_}});
                            self->done();
                        });
                    });
                };
                // Bytes the service never got go through the door: kept on the drive where their
                // folder stays (they go up as a new document), else set aside.
                auto document = dao->document().findByID(self->documentID_);
                // With no record or no unsent bytes there is nothing to rescue, so the record can
                // go at once.
                if (!document || !ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(*document)) {
                    forget();
                    return;
                }
                // Files already marked for deletion are left out, as their removal is under way.
                std::vector<std::shared_ptr<DBNode>> leaving;
                for (const auto& file : document->files())
                    if (file && !file->markedForDeletion())
                        leaving.push_back(file);
                // Passes forget along instead of calling it here, because deleting the document
                // first would pull the record from under the files being removed.
                ServiceRemoval::remove({self->tenantID(), std::move(leaving), {}, "gone on the service"}, forget);
            });
            return;
        }
        QV_LOG_ERROR(kLogContextDataProvider, "Error retrieving document {} metadata: {}.", X(self->documentID_),
                     error.description());
        self->postNotification(self->notificationNameFail(), {{"documentID", self->documentID_}});
        self->done();
    };
}

// MARK: - Mapping

std::shared_ptr<DBDocument> DPDocument::mapDocument(const nlohmann::json& answered, DAOTenant& dao, bool viaFuse,
                                                    FileRenames* fileRenames, const FilterParams* filter,
                                                    MainThreadEffects& effects, std::optional<std::uint64_t> asked)
{
    auto id = JsonFields::string(answered, "id");
    // The identifier also names a folder on disk, as the path built in awaitsItsUpload shows, so
    // one that is no safe path component is refused before any lookup.
    if (!id || !PathUtil::isSafePathComponent(*id)) {
        QV_LOG_WARN(kLogContextDataProvider, "Skipping a document without a usable identifier.");
        return nullptr;
    }
    auto document = dao.p_document().findByID(*id);
    // kept must live as long as data, which may refer to it. From here on data is used instead of
    // answered, so the record and its files get the same name.
    const auto kept = document ? withNameGivenOnTheDrive(answered, *document) : std::nullopt;
    const nlohmann::json& data = kept ? *kept : answered;
    const std::string filename = JsonFields::string(data, "filename").value_or(std::string());
    // Has to come before getExistingOrNew: a record made now would stand beside the one the
    // waiting upload is about to name, and the same document would show twice.
    if (!document && awaitsItsUpload(data, dao, *id)) {
        QV_LOG_INFO(kLogContextDataProvider, "{} is the upload of {} still waiting for its answer; left to that upload.",
                    X(*id), X(filename));
        return nullptr;
    }
    if (!document)
        document = dao.p_document().getExistingOrNew(*id);
    // Example for the check below: version 5 is recorded, 4 is listed, and this client's upload
    // was recorded after the question was asked. The name, link, owner and locks are still taken
    // from the answer, but size, version and dates stay those of version 5.
    const auto listed = JsonFields::integer(data, "version");
    // Asked before this client's own upload of a newer version was recorded: the answer tells of
    // the version that upload replaced.
    const bool predatesOwnVersion = asked && listed && document->version() && *listed < *document->version() &&
                                    OwnVersions::newerSince(dao.tenantID(), *id, *asked, *listed);
    document->setName(StringUtil::normalize(filename));
    // The size belongs to the listed version, so it is left alone together with the version
    // further down.
    if (!predatesOwnVersion)
        document->setSize(JsonFields::integer(data, "size"));
    auto linkID = JsonFields::string(data, "link");
    document->setLinkID(linkID);
    document->setOwner(JsonFields::string(data, "owner"));
    document->setArchivedDate(dateOf(data, "archived-date"));
    // An answer without a link also detaches the link record, which would otherwise outlast its
    // identifier.
    if ((!linkID || linkID->empty()) && document->link())
        document->setLink(nullptr);
    mapPreviewAvailabilityFor(document, data);
    mapLocksFor(document, data);
    // The first branch that applies wins. In a conflict, the service's version and name go to the
    // remote-conflict fields, and the document's own version stays as the one the local bytes were
    // based on.
    if (document->hasConflict()) {
        document->setRemoteConflictVersion(listed);
        document->setRemoteConflictFilename(filename);
    } else if (listed && document->version() && *listed != *document->version() &&
               ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(*document)) {
        // The local bytes build on the version they were written over: their upload asks the
        // service first and raises the conflict; a download now would replace them.
        QV_LOG_INFO(kLogContextDataProvider, "Keeping version {} of {} under its unsent bytes (listed: {}).",
                    *document->version(), X(document->entityID()), *listed);
    } else if (predatesOwnVersion) {
        QV_LOG_INFO(kLogContextDataProvider, "Keeping version {} of {}: the answer listing version {} was asked before it.",
                    *document->version(), X(document->entityID()), *listed);
    } else {
        // An answer without a version clears the recorded one. The two dates are taken along with
        // it, so the three describe the same version.
        document->setVersion(JsonFields::integer(data, "version"));
        document->setDateVersion(dateOf(data, "version-date"));
        document->setDateUpload(dateOf(data, "upload-date"));
    }
    // Comes after the document's own fields are set. Passing data rather than answered gives the
    // files the name kept from the drive.
    persistFilesForDocumentData(data, document, dao, filter, viaFuse, fileRenames, effects);
    return document;
}

// Recognises a document that is this client's own upload before its record has the identifier. It
// looks in the places the answer names for a file of the same name without a document, then checks
// the marks the upload leaves on disk. Without a filename or a usable identifier it answers false.
bool DPDocument::awaitsItsUpload(const nlohmann::json& data, DAOTenant& dao, const std::string& documentID)
{
    const std::string filename = JsonFields::string(data, "filename").value_or(std::string());
    if (filename.empty() || !PathUtil::isSafePathComponent(documentID))
        return false;
    std::vector<std::shared_ptr<DBIFolder>> containers;
    // Folders and collections missing from the mirror are skipped; no local file can be waiting in
    // them.
    for (const auto& folderID : JsonFields::strings(data, "folders"))
        if (auto folder = dao.p_folder().findByID(folderID))
            containers.push_back(folder);
    if (auto collections = data.find("collections"); collections != data.end() && collections->is_object())
        for (const auto& collectionID : JsonFields::strings(*collections, "visible"))
            if (auto collection = dao.p_collection().findByID(collectionID))
                containers.push_back(collection);
    for (const auto& container : containers) {
        for (const auto& node : container->childrenNamed({filename})) {
            auto file = std::dynamic_pointer_cast<DBFile>(node);
            // A file that already has a document, is marked for deletion or has no data directory
            // cannot be the waiting upload.
            auto folder = file && !file->document() && !file->markedForDeletion() ? file->dataDirectoryURL() : std::nullopt;
            if (!folder)
                continue;
            std::error_code ignored;
            // The marker in the file's own directory means the upload was sent and its answer is
            // still to come. A file system error counts as no marker.
            if (std::filesystem::exists(*folder / kNewDocumentSentMarker, ignored))
                return true;
            // The upload is recording its answer: the content, and its mark naming the file,
            // moved to the document's folder before the record naming the document is saved.
            std::ifstream mark(folder->parent_path() / documentID / kNewDocumentSentMarker, std::ios::binary);
            // The mark must hold this file's identifier; another file of the same name in the same
            // place would otherwise be mistaken for the upload.
            if (mark && std::string(std::istreambuf_iterator<char>(mark), std::istreambuf_iterator<char>()) == file->entityID())
                return true;
        }
    }
    return false;
}

// A preview is assumed unless both formats are refused. With jpg "no" and png "no" the result is
// false; with jpg "no" and png absent it stays true, because an empty optional does not equal
// "no".
void DPDocument::mapPreviewAvailabilityFor(const std::shared_ptr<DBDocument>& document, const nlohmann::json& data)
{
    bool hasPreview = true;
    auto representations = data.find("representations");
    if (representations != data.end() && representations->is_object()) {
        hasPreview = !(JsonFields::string(*representations, "jpg") == "no" &&
                       JsonFields::string(*representations, "png") == "no");
    }
    document->setHasPreview(hasPreview);
}

void DPDocument::mapLocksFor(const std::shared_ptr<DBDocument>& document, const nlohmann::json& data)
{
    document->setLockedBy(JsonFields::string(data, "locked-by"));
    // An answer without the field means the document has no locks, so those attached are taken
    // off. The holder set above is cleared the same way when "locked-by" is absent.
    if (!JsonFields::has(data, "locks")) {
        for (const auto& lock : document->locks())
            document->removeLocksObject(lock);
        return;
    }
    // Uses the document's own context, since a lock record from another one could not be attached
    // to it.
    LockDao locks(document->managedObjectContext());
    auto attached = document->locks();
    for (const auto& kind : JsonFields::strings(data, "locks")) {
        // Lock records are found by kind and made when missing; one already attached is not added
        // again.
        auto lock = locks.getExistingOrNew(kind);
        if (std::find(attached.begin(), attached.end(), lock) == attached.end())
            document->addLocksObject(lock);
    }
}

// Picks how far the answer reaches. Without a filter the document is placed in all its known
// folders and visible collections; a deep filter limits this to what lies below its container, a
// shallow one to the container itself. Renames are recorded only on the unfiltered way; the others
// take the final name at once.
void DPDocument::persistFilesForDocumentData(const nlohmann::json& data, const std::shared_ptr<DBDocument>& document,
                                             DAOTenant& dao, const FilterParams* filter, bool viaFuse,
                                             FileRenames* renames, MainThreadEffects& effects)
{
    if (!filter) {
        persistFilesToFoldersWithData(data, document, dao, viaFuse, renames, effects);
        return;
    }
    if (filter->isDeep())
        persistFilesForData(data, document, dao, *filter, effects);
    else
        persistFilesToFilterParentForData(data, document, dao, *filter, effects);
}

void DPDocument::persistFilesForData(const nlohmann::json& data, const std::shared_ptr<DBDocument>& document,
                                     DAOTenant& dao, const FilterParams& filter, MainThreadEffects& effects)
{
    // Every folder of the document below the filter's container gets its file: a document filed
    // in two folders of a synced tree must show in both.
    std::vector<std::shared_ptr<DBIFolder>> targets;
    const auto folderIDs = JsonFields::strings(data, "folders");
    // Keeps the document's folders that lie in the filtered collection. With folders F1 and F2 in
    // collection C and F3 in D, a filter on C gives F1 and F2.
    if (filter.containsOnlyCollectionFilter()) {
        const std::string& collectionID = filter.filterCollections.collectionIDs.front();
        for (const auto& folderID : folderIDs) {
            auto folder = dao.p_folder().findByID(folderID);
            auto root = folder ? folder->rootNode() : nullptr;
            if (root && root->entityID() == collectionID)
                targets.push_back(folder);
        }
        // None of the document's known folders is in this collection, so the file goes to its top
        // level.
        if (targets.empty())
            if (auto collection = dao.p_iFolder().findByID(collectionID))
                targets.push_back(collection);
    } else if (filter.containsOnlyFolderFilter()) {
        // Accepts a folder when the filter's folder is among its path nodes, at whatever depth.
        // Unlike the collection case there is no fallback: if nothing matches, no file is made.
        const std::string& filterFolderID = filter.filterFolder.folderID;
        for (const auto& folderID : folderIDs) {
            auto folder = dao.p_folder().findByID(folderID);
            if (!folder)
                continue;
            const auto chain = folder->pathNodes();
            if (std::any_of(chain.begin(), chain.end(), [&](const auto& node) { return node->entityID() == filterFolderID; }))
                targets.push_back(folder);
        }
    }
    const std::string filename = JsonFields::string(data, "filename").value_or(std::string());
    const auto filesBefore = document->files();
    for (const auto& target : targets) {
        auto file = document->fileOfParent(target);
        if (!file) {
            // A file elsewhere in the same collection stands for a move still to be carried out,
            // and a second file here would show the document twice. Example: the file is in F9,
            // the answer names F1, so nothing is made in F1.
            if (auto moved = fileMovedElsewhere(filesBefore, target->rootNode(), folderIDs, dao)) {
                QV_LOG_INFO(kLogContextDataProvider,
                            "File {} exists in other folder of same collection (3). Not doing anything; letting timeline handle this.",
                            X(moved->filename()));
                continue;
            }
            file = newFile(dao, document, target);
        }
        // No rename map is passed, so an existing file gets its new name directly. Its sync status
        // is settled in the same call, for old and new files alike.
        resolveFilenameForFile(file, nullptr, false, filename, effects);
    }
}

// Handles a single container, the one the filter lists, and leaves the document's other placements
// alone.
void DPDocument::persistFilesToFilterParentForData(const nlohmann::json& data, const std::shared_ptr<DBDocument>& document,
                                                   DAOTenant& dao, const FilterParams& filter, MainThreadEffects& effects)
{
    std::shared_ptr<DBIFolder> container;
    if (filter.containsOnlyCollectionFilter())
        container = dao.p_collection().findByID(filter.filterCollections.collectionIDs.front());
    else if (filter.containsOnlyFolderFilter())
        container = dao.p_folder().findByID(filter.filterFolder.folderID);
    // The container is not in the mirror, or the filter is neither for a collection alone nor for
    // a folder alone, so there is nowhere to put a file.
    if (!container)
        return;
    auto file = document->fileOfParent(container);
    if (!file) {
        // A file in another place of the same collection that the answer no longer names: the
        // document moved here, which the timeline carries out. One it still names is a second
        // placement and keeps its file.
        if (auto moved = fileMovedElsewhere(document->files(), container->rootNode(),
                                            JsonFields::strings(data, "folders"), dao)) {
            QV_LOG_INFO(kLogContextDataProvider,
                        "File {} exists in other folder of same collection (1). Not doing anything; letting timeline handle this.",
                        X(moved->filename()));
            return;
        }
        file = newFile(dao, document, container);
    }
    resolveFilenameForFile(file, nullptr, false, JsonFields::string(data, "filename").value_or(std::string()), effects);
}

// Goes through the folders first and the collections second; the second pass relies on files made
// by the first to tell whether a collection already shows the document.
void DPDocument::persistFilesToFoldersWithData(const nlohmann::json& data, const std::shared_ptr<DBDocument>& document,
                                               DAOTenant& dao, bool viaFuse, FileRenames* renames,
                                               MainThreadEffects& effects)
{
    const std::string filename = JsonFields::string(data, "filename").value_or(std::string());
    const auto folderIDs = JsonFields::strings(data, "folders");
    // Files made by this mapping do not count as moved elsewhere, so a document in two folders of
    // one collection gets both.
    const auto filesBefore = document->files();
    bool everyFolderKnown = true;
    for (const auto& folderID : folderIDs) {
        auto folder = dao.p_folder().findByID(folderID);
        if (!folder) {
            // The known folders are still handled; the flag only holds back the collection pass
            // below.
            everyFolderKnown = false;
            continue;
        }
        auto file = document->fileOfParent(folder);
        if (!file) {
            if (auto existing = fileMovedElsewhere(filesBefore, folder->rootNode(), folderIDs, dao)) {
                QV_LOG_INFO(kLogContextDataProvider,
                            "File {} exists in other folder of same collection (2). Not doing anything; letting timeline handle this.",
                            X(existing->filename()));
                continue;
            }
            file = newFile(dao, document, folder);
        }
        resolveFilenameForFile(file, renames, viaFuse, filename, effects);
    }
    // With a folder of the document unknown here, its file in that collection could not be told
    // apart from a file at the collection's top level.
    if (!everyFolderKnown)
        return;
    auto collections = data.find("collections");
    if (collections == data.end() || !collections->is_object())
        return;
    // fileForRootNode finds a file anywhere in the collection. One placed in a folder above is
    // therefore found here, and no second file appears at the top level. Such a file goes through
    // resolveFilenameForFile twice, which that method allows for.
    for (const auto& collectionID : JsonFields::strings(*collections, "visible")) {
        auto collection = dao.p_collection().findByID(collectionID);
        if (!collection)
            continue;
        auto file = document->fileForRootNode(collection);
        if (!file)
            file = newFile(dao, document, collection);
        resolveFilenameForFile(file, renames, viaFuse, filename, effects);
    }
}

// Settles a file's name and sync status together. The name is made unique among its siblings, and
// the cloud extension is added where the file calls for it. The result is either set at once or
// recorded in renames, for the success block to apply and announce to the drive.
void DPDocument::resolveFilenameForFile(const std::shared_ptr<DBFile>& file, FileRenames* renames, bool viaFuse,
                                        const std::string& documentFilename, MainThreadEffects& effects)
{
    // Taken before any change, since it is the name the drive may still be showing.
    const std::optional<std::string> current = file->optionalFilename();
    // The person's rename or move on the drive goes to the service next: the service's older
    // name taken now would show until it runs, and a save to the new name would make a second
    // document.
    if (current)
        if (auto drive = ServiceRegistry::shared().vfs();
            drive && drive->hasNameOrPlaceChangeWaiting(file->tenantID(), file->objectID())) {
            // The name stays as the person left it, but the sync status does not depend on it and
            // is still brought up to date.
            resolveSyncStatusFor(file, effects);
            return;
        }
    const std::string unique = file->uniqueFilename(StringUtil::normalize(documentFilename));
    std::string old = current.value_or(std::string());
    // On a second pass the file already carries the unique name from the first, so the true old
    // name comes from the record. Example: "a.txt" becomes "b.txt"; the second pass reads "b.txt"
    // as current but keeps "a.txt" as old.
    if (renames) {
        auto recorded = renames->find(file->entityID());
        if (recorded != renames->end())
            old = recorded->second.oldFilename;
    }
    file->setFilename(unique);
    resolveSyncStatusFor(file, effects);
    // Asked after resolveSyncStatusFor, which can turn the file to synced.
    const std::string final =
        file->shouldHaveCloudExtension() ? PathUtil::stringByAppendingCloudExtension(unique) : unique;
    const bool cloudView = DPMirror::cloudViewEnabled();
    // No rename needs carrying out when the file had no name, when the mapping did not come
    // through the drive and the cloud view is off, when the file is still to be created on the
    // drive, or when the name is unchanged. In other cases the file keeps the unique name until
    // the recorded rename is applied.
    if (!current || (!viaFuse && !cloudView) || file->timelineCreated() || *current == final) {
        file->setFilename(final);
        return;
    }
    if (!renames) {
        // Nobody to carry the rename out: the final name is taken at once, so that a file
        // without local content never shows without its cloud extension.
        file->setFilename(final);
        return;
    }
    (*renames)[file->entityID()] = FileRename{old, final};
}

// Lets a file take over the sync state of the document's other files, because they share one
// document and its content. A file without a document has no siblings to compare with.
void DPDocument::resolveSyncStatusFor(const std::shared_ptr<DBFile>& file, MainThreadEffects& effects)
{
    auto document = file->document();
    if (!document)
        return;
    // Kept apart on purpose: the first tells that a sibling was chosen for syncing, the second
    // that a sibling is synced now. Either can hold without the other, and they lead to different
    // steps below.
    bool explicitlySyncedSibling = false;
    bool syncedSibling = false;
    for (const auto& other : document->files()) {
        if (other == file)
            continue;
        explicitlySyncedSibling = explicitlySyncedSibling || other->desiredSyncStatus() == DesiredSyncStatusSynced;
        syncedSibling = syncedSibling || other->synced();
    }
    if (explicitlySyncedSibling && file->desiredSyncStatus() != DesiredSyncStatusSynced) {
        // The status rules reach the tenant record at the top, which lives on the main thread:
        // here only the containers are marked, the tenant through the effects.
        file->setPrimitiveDesiredSyncStatus(DesiredSyncStatusSynced);
        std::shared_ptr<DBIFolder> container = file->parent();
        // Climbs until a container is already explicitly synced or mixed. For a file in C/F1/F2
        // with nothing marked, F2, F1 and C become mixed, and C, having no parent, also flags the
        // tenant. If F1 was mixed already, only F2 changes and the tenant is left alone.
        while (container && !container->explicitlySyncedOrMixed()) {
            container->setPrimitiveDesiredSyncStatus(DesiredSyncStatusMixed);
            if (!container->parent())
                effects.tenantBecameMixed = true;
            container = container->parent();
        }
    }
    // A sibling is synced already, so this file counts as completed too. didCompleteSyncing runs
    // on the main thread, hence just the identifier is noted here.
    if (syncedSibling)
        effects.filesCompletedSyncing.push_back(file->entityID());
}

}  // namespace quorvia
