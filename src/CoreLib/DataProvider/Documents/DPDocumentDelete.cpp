/*
 * Deletes one document on the server and then brings the mirror and the drive into line with the
 * answer. start() and both answer blocks hop to the main queue, so the mirror is read and changed
 * there. A 404 joins the success path, while a success answer that names a failed document is
 * turned over to the failure path. Each path ends in done(), which is handed on as a callback when
 * visible copies still have to leave the drive.
 */
#include "CoreLib/DataProvider/Documents/DPDocumentDelete.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Erase/DPErase.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"


namespace quorvia {

DPDocumentDelete::DPDocumentDelete(std::string fileID, std::string documentID)
    : fileID_(std::move(fileID)), documentID_(std::move(documentID))
{
}

void DPDocumentDelete::start()
{
    // A cancelled delete ends here, before it is marked as executing and before a request goes
    // out.
    if (isCancelled()) {
        done();
        return;
    }
    setExec(true);
    auto self = std::static_pointer_cast<DPDocumentDelete>(shared_from_this());
    mainQueue().async([self] {
        QV_LOG_INFO(kLogContextDataProvider, "Started data-provider: {}", self->description());
        auto dao = DPMirrorAccess::dao(self->tenantID());
        // The file is looked up for the log line alone; the delete is sent whether or not it is
        // still in the mirror.
        auto file = dao ? dao->file().findByID(self->fileID_) : nullptr;
        if (file)
            QV_LOG_INFO(kLogContextDataProvider, "Deleting file: {}. DocID: {}", X(file->filename()), X(self->documentID_));
        else
            QV_LOG_INFO(kLogContextDataProvider, "Deleting document but no file. Doc ID: {}", X(self->documentID_));
        self->DELETE();
    });
}

HttpSession::Success DPDocumentDelete::successBlock()
{
    auto self = std::static_pointer_cast<DPDocumentDelete>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json& answer) {
        mainQueue().async([self, answer] { self->handleSuccess(answer); });
    };
}

HttpSession::Failure DPDocumentDelete::failureBlock()
{
    auto self = std::static_pointer_cast<DPDocumentDelete>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        const auto response = responseFromError(error);
        const bool gone = response && response->statusCode == kHTTPNotFound;
        // The error is captured by value, since the reference is not guaranteed to outlive this
        // callback.
        mainQueue().async([self, gone, error] {
            // A 404 passes a null answer. That is not an object, so the check for failed documents
            // is skipped and the cleanup runs.
            if (gone)
                self->handleSuccess(nullptr);
            else
                self->handleFailure(error);
        });
    };
}

void DPDocumentDelete::handleSuccess(const nlohmann::json& answer)
{
    auto dao = DPMirrorAccess::dao(tenantID());
    if (!dao) {
        done();
        return;
    }
    auto document = dao->document().findByID(documentID_);
    // The request can succeed and still refuse the document: {"failed-documents": ["d1"]} goes to
    // handleFailure(). The first entry is enough, as one document was asked for. A missing or
    // empty list, or a first entry that is not a non-empty string, counts as deleted.
    if (answer.is_object() && answer.contains("failed-documents") && answer["failed-documents"].is_array() &&
        !answer["failed-documents"].empty()) {
        const auto& first = answer["failed-documents"][0];
        if (first.is_string() && !first.get<std::string>().empty()) {
            QV_LOG_WARN(kLogContextDataProvider, "Deleting document {} is not allowed.", X(fileID_));
            // There is no transport error to pass on, so the log shows "(null)".
            handleFailure(std::nullopt);
            return;
        }
    }
    if (!document) {
        done();
        return;
    }
    std::vector<std::shared_ptr<DBFile>> marked;
    std::vector<std::shared_ptr<DBFile>> visible;
    // The mark is tested first, so a file that is both marked and visible counts as marked. A file
    // that is neither lands in neither list.
    for (const auto& file : document->files()) {
        if (file->markedForDeletion())
            marked.push_back(file);
        else if (file->visible())
            visible.push_back(file);
    }
    // The conflict is unregistered while the document is still in the mirror, because the call
    // needs the object that is deleted further down.
    if (document->hasConflict()) {
        if (auto manager = DPMirrorAccess::tenantManager(tenantID()))
            if (auto conflicts = manager->conflictManager())
                conflicts->unregisterConflictForDocument(*document);
        mainQueue().async([] {
            if (auto finder = ServiceRegistry::shared().finder())
                finder->reloadData();
        });
    }
    GenericDao::Objects markedObjects(marked.begin(), marked.end());
    dao->file().deleteEntities(markedObjects, false);
    // Visible copies still have to leave the drive, so the operation stays open until that removal
    // calls back. With one marked and two visible files, the marked one is deleted above and the
    // two are handed over here.
    if (!visible.empty()) {
        DPMirrorAccess::removeThroughDrive(tenantID(), visible, "delete-document", [self = std::static_pointer_cast<DPDocumentDelete>(shared_from_this())] { self->done(); });
        return;
    }
    dao->document().deleteEntityWithID(AttributeValue{documentID_}, false);
    dao->save();
    done();
}

void DPDocumentDelete::handleFailure(const std::optional<Error>& error)
{
    QV_LOG_INFO(kLogContextDataProvider, "Reverting {} since it couldn't be deleted. Error: {}", X(fileID_),
                error ? error->description() : std::string("(null)"));
    auto dao = DPMirrorAccess::dao(tenantID());
    auto file = dao ? dao->file().findByID(fileID_) : nullptr;
    if (file) {
        // The mark is cleared and saved before the refresh, so that the refreshed parent can show
        // the file again.
        file->setMarkedForDeletion(false);
        dao->save();
        DPMirrorAccess::refreshParentOf(file->fullPath());
    }
    DPErase::showUserNotificationError(file);
    done();
}

// Equality and hash() both rest on the document ID alone, so deletes of one document started from
// two different files are equal and hash alike. Change them together.
bool DPDocumentDelete::isEqual(const DPAbstract& other) const
{
    auto o = dynamic_cast<const DPDocumentDelete*>(&other);
    return o && o->documentID_ == documentID_;
}

std::size_t DPDocumentDelete::hash() const
{
    return std::hash<std::string>()(documentID_);
}

}  // namespace quorvia
