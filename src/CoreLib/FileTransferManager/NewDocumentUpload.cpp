#include "CoreLib/FileTransferManager/NewDocumentUpload.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Documents/DPDocumentMove.h"
#include "CoreLib/DataProvider/Documents/NewDocumentPlacements.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/FileTransferManager/DocumentPreview/DocumentPreviewFileExtensions.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace quorvia {

namespace {

namespace fs = std::filesystem;

// False when the content stayed where it was (the file reads it from there still).
bool moveContentToDocumentFolder(const std::shared_ptr<DBFile>& file, const std::string& fileID,
                                 const std::string& documentID)
{
    auto fileFolder = file->dataDirectoryURL();  // downloads/F while the file has no document
    std::error_code error;
    if (!fileFolder || !fs::exists(*fileFolder / "1" / fileID, error))
        return true;  // nothing to move
    const auto documentFolder = fileFolder->parent_path() / documentID;
    fs::rename(*fileFolder, documentFolder, error);
    if (error) {
        QV_LOG_ERROR(kLogContextFileTransfer, "Error moving file-entityID-based folder to document ID: {}", error.message());
        return false;
    }
    fs::rename(documentFolder / "1" / fileID, documentFolder / "1" / documentID, error);
    if (error) {
        QV_LOG_ERROR(kLogContextFileTransfer, "Error moving file-entityID-based filename to document ID: {}",
                     error.message());
        std::error_code ignored;
        fs::rename(documentFolder, *fileFolder, ignored);  // back where the file reads it
        return false;
    }
    return true;
}

}  // namespace

NewDocumentUpload::NewDocumentUpload(ServiceRegistry& registry, std::string tenantID, std::string filename)
    : registry_(registry), tenantID_(std::move(tenantID)), filename_(std::move(filename))
{
}

std::shared_ptr<DAOTenant> NewDocumentUpload::tenantDao() const
{
    auto manager = TenantManager::forTenant(tenantID_, registry_);
    return manager ? manager->dao() : nullptr;
}

std::shared_ptr<DBNode> NewDocumentUpload::containerOf(const std::shared_ptr<DBFile>& file)
{
    auto folder = std::dynamic_pointer_cast<DBFolder>(file->parent());
    if (folder && !folder->entityID().empty())
        return folder;
    auto root = file->rootNode();
    if (root && root != file && !std::dynamic_pointer_cast<DBFolder>(root))
        return root;
    return nullptr;
}

void NewDocumentUpload::markSent(const std::shared_ptr<DBFile>& file, const std::optional<UploadSnapshot::Taken>& snapshot) const
{
    // Written before the request leaves: after a lost answer or a kill, the next attempt asks first.
    if (file->document())
        return;
    if (auto directory = file->dataDirectoryURL()) {
        // It names the file: a crash after the content moved to the document's folder leaves
        // the mark there, and the next start finds the content by it.
        std::ofstream marker(SentDocumentLookup::markerIn(*directory));
        marker << file->entityID();
        marker.flush();
        if (!marker)
            QV_LOG_WARN(kLogContextFileTransfer, "Could not mark the upload of {} as sent.", X(filename_));
        // A save after a kill or a lost answer changes the file: the service's copy is still
        // known by the bytes that went.
        if (snapshot)
            SentDocumentLookup::noteSent(*directory, snapshot->size, snapshot->md5);
        // A move or a rename before the next attempt changes the file's place: the document
        // this one makes is found where it went.
        if (auto container = containerOf(file)) {
            const bool inFolder = std::dynamic_pointer_cast<DBFolder>(container) != nullptr;
            SentDocumentLookup::noteSentTo(*directory, {inFolder ? container->entityID() : std::string(),
                                                        inFolder ? std::string() : container->entityID(), file->filename()});
        }
    }
}

NewDocumentUpload::Taken NewDocumentUpload::take(const std::shared_ptr<DBFile>& file, const std::string& documentID,
                                                 std::int64_t version, const std::optional<ObjectID>& sentTo) const
{
    // The identifier names folders of the content cache.
    auto dao = tenantDao();
    if (!dao || documentID.empty() || !PathUtil::isSafePathComponent(documentID))
        return Taken::UnusableIdentifier;
    const std::string fileID = file->entityID();
    const auto size = file->size();
    // The drive's listing or the timeline may have brought the document in before this answer,
    // beside the local file under another drive name: the local file takes that record over.
    auto document = dao->document().findByID(documentID);
    if (document) {
        // Its cached content is the service's copy of the very bytes the local file holds, unless
        // the keeper says otherwise (an edit of the brought-in entry, a conflict): then nothing is
        // taken over yet, and a later try asks again.
        if (!ContentKeeper::of(ServiceRegistry::shared()).removeContentOf(*document, "taken over by the uploaded file")) {
            dao->save();
            return Taken::ContentNotMoved;
        }
        const auto parent = file->parent();
        std::optional<std::string> shownIn;
        std::vector<std::string> gone;
        for (const auto& other : document->files()) {
            // Beside the file, or where the upload made the document, which the file may have left.
            const auto otherIn = other->parent() ? std::optional(other->parent()->objectID()) : std::nullopt;
            if (other->objectID() == file->objectID() || !parent || !otherIn ||
                (*otherIn != parent->objectID() && otherIn != sentTo))
                continue;
            shownIn = PathUtil::stringByDeletingLastPathComponent(other->fullPath());
            QV_LOG_INFO(kLogContextFileTransfer, "{} is the uploaded {}; its second entry goes.",
                        X(other->filename()), X(filename_));
            // A touch of the brought-in entry made the kernel keep its name; its attributes must
            // go with the record, or the name the person left still answers `stat`.
            gone.push_back(other->relativePath());
            dao->file().deleteObject(other, false);
        }
        if (auto drive = registry_.vfs())
            for (const auto& path : gone)
                drive->resetIndexForPath(path);
        if (shownIn)
            if (auto desktop = registry_.workspace())
                desktop->refreshPath(*shownIn);
    }
    // The content moves first: a record naming the document before its content is there
    // would point the file at nothing. The mark stays until then, so a later try asks again.
    if (!moveContentToDocumentFolder(file, fileID, documentID)) {
        dao->save();
        return Taken::ContentNotMoved;
    }
    if (!document) {
        document = dao->document().insertNew();
        document->setEntityID(documentID);
        const Date now = Date::now();
        document->setDateUpload(now);
        document->setDateVersion(now);
    }
    document->setName(file->filename());
    document->setSize(size);
    document->setVersion(version);
    document->setDiskVersion(version);
    auto tenant = TenantManager::forTenant(tenantID_, registry_);
    auto tenantRecord = tenant ? tenant->tenant() : nullptr;
    document->setOwner(tenantRecord ? std::optional(tenantRecord->userID()) : std::nullopt);
    document->setHasPreview(DocumentPreviewFileExtensions().isSupported(PathUtil::pathExtension(file->filename())));
    file->setDocument(document);
    if (auto folder = document->dataDirectoryURL(); folder && version != 1) {
        std::error_code error;
        fs::rename(*folder / "1", *folder / std::to_string(version), error);
    }
    if (sentTo)
        NewDocumentPlacements::record(file->objectID(), *sentTo);
    dao->save();
    // Only once the record names the document: until then the mark is how a start after a
    // crash finds the content again.
    if (auto directory = document->dataDirectoryURL())
        SentDocumentLookup::removeMarks(*directory);
    return Taken::Taken;
}

std::shared_ptr<DBNode> NewDocumentUpload::containerNamed(const SentDocumentLookup::Place& place) const
{
    auto dao = tenantDao();
    if (!dao)
        return nullptr;
    if (!place.folderID.empty())
        return dao->folder().findByID(place.folderID);
    return dao->collection().findByID(place.collectionID);
}

void NewDocumentUpload::followToTheFile(const std::shared_ptr<DBFile>& file, const std::string& madeAs,
                                        const std::shared_ptr<DBNode>& madeIn) const
{
    // The person's renames and moves of a file without a document went nowhere: the document an
    // earlier attempt made takes them now, after this upload (they wait for it).
    auto tenant = TenantManager::forTenant(tenantID_, registry_);
    auto provider = tenant ? std::dynamic_pointer_cast<DataProvider>(tenant->dataProvider()) : nullptr;
    if (!provider)
        return;
    if (!madeAs.empty() && madeAs != file->filename()) {
        QV_LOG_INFO(kLogContextFileTransfer, "{} was made on the service as {}; renamed as on the drive.", X(filename_),
                    X(madeAs));
        provider->renameFile(file->objectID(), madeAs, file->filename());
    }
    auto now = std::dynamic_pointer_cast<DBIFolder>(file->parent());
    if (!madeIn || !now || now->objectID() == madeIn->objectID())
        return;
    // A move queued while the upload ran starts from where the document was made.
    for (const auto& operation : provider->getRestActions()) {
        auto move = std::dynamic_pointer_cast<DPDocumentMove>(operation);
        if (move && !move->isFinished() && move->fileMID() == file->objectID())
            return;
    }
    QV_LOG_INFO(kLogContextFileTransfer, "{} was made on the service in another folder; moved as on the drive.",
                X(filename_));
    provider->moveFile(file->objectID(), madeIn->objectID(), now->objectID());
}

bool NewDocumentUpload::keepAfterGone(const std::shared_ptr<DBFile>& file) const
{
    auto dao = tenantDao();
    if (!dao)
        return false;
    if (file->document()) {
        QV_LOG_WARN(kLogContextFileTransfer, "{} is gone on the service; its bytes go up as a new document.",
                    X(filename_));
        // The door judges it as any removal by the service: kept in place when its folder stays
        // (it answers at once then), else set aside.
        ServiceRemoval::remove({tenantID_, {file}, {}, "gone on the service"}, [] {});
    }
    // Kept already (the deletion came in first): the same bytes go as a new document.
    return !file->document();
}

}  // namespace quorvia
