/*
 * Takes one document out of a collection on the server and, unless this is a step of a document
 * move, removes the matching file from the mirror. start() posts the request, and the answer
 * blocks hop to the main queue, where the mirror is changed and notifications are posted. Any
 * failure, a 404 included, posts the fail notification and ends the operation.
 */
#include "CoreLib/DataProvider/Documents/DPDocumentUnshareFromCollection.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

DPDocumentUnshareFromCollection::DPDocumentUnshareFromCollection(std::string documentID, std::string collectionID)
    : documentID_(std::move(documentID)), collectionID_(std::move(collectionID))
{
    setNotificationNameSuccess(kDocumentUnshareFromCollectionSuccessNotification);
    setNotificationNameFail(kDocumentUnshareFromCollectionFailNotification);
}

nlohmann::json DPDocumentUnshareFromCollection::params() const
{
    // array() makes sure the single ID is sent as a list, as in {"documents": ["d1"]}.
    return {{"action", "remove-documents"}, {"params", {{"documents", nlohmann::json::array({documentID_})}}}};
}

void DPDocumentUnshareFromCollection::start()
{
    if (!started()) {
        done();
        return;
    }
    POST();
}

HttpSession::Success DPDocumentUnshareFromCollection::successBlock()
{
    auto self = std::static_pointer_cast<DPDocumentUnshareFromCollection>(shared_from_this());
    return [self](const HttpTaskPtr& task, const nlohmann::json&) {
        // Read before the hop to the main queue; without a response it is 0, which leads to no
        // cleanup.
        const long status = task && task->response() ? task->response()->statusCode : 0;
        mainQueue().async([self, status] { self->handleSuccess(status); });
    };
}

void DPDocumentUnshareFromCollection::handleSuccess(long status)
{
    // During a move the file lives on under its destination, so the mirror and the downloaded data
    // must stay untouched.
    if (partOfDocumentMoveOperation()) {
        done();
        return;
    }
    auto dao = DPMirrorAccess::dao(tenantID());
    auto document = dao ? dao->document().findByID(documentID_) : nullptr;
    auto collection = dao ? dao->collection().findByID(collectionID_) : nullptr;
    // The cleanup needs a 204 and both objects in the mirror. Only the file under this collection
    // is deleted; the document's files in other containers stay.
    if (status == kHTTPNoContent && document && collection) {
        if (auto file = document->fileForRootNode(collection)) {
            const std::string fileID = file->entityID();
            dao->file().deleteObject(file, false);
            if (auto still = dao->file().findByID(fileID); still && !still->isDeleted())
                QV_LOG_ERROR(kLogContextDataProvider, "Error in MOC: DBFile object not deleted when it should have been.");
        }
        // The data is shared by the document's files, so it goes only when none is visible any
        // more. A document shown in A and B keeps its data when it is unshared from A.
        if (!document->hasVisibleFile())
            if (auto manager = DPMirrorAccess::tenantManager(tenantID()))
                if (auto sync = manager->sync())
                    sync->deleteDocumentsData({documentID_});
    } else if (status == kHTTPOk) {
        QV_LOG_WARN(kLogContextDataProvider, "DPDocumentUnshareFromCollection: got 200 from the server; expected 204.");
    }
    if (dao)
        dao->save();
    done();
}

HttpSession::Failure DPDocumentUnshareFromCollection::failureBlock()
{
    auto self = std::static_pointer_cast<DPDocumentUnshareFromCollection>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        QV_LOG_ERROR(kLogContextDataProvider, "Error unsharing document from collection: {}", error.description());
        // Posted on the main thread before the end, so that a sequence running this step has
        // stopped before its next step could start.
        mainQueue().async([self] {
            // Both IDs go along, so that a receiver can tell which document and which collection
            // the failure concerns.
            self->postNotification(self->notificationNameFail(), {{"document", self->documentID_}, {"collection", self->collectionID_}});
            self->done();
        });
    };
}

}  // namespace quorvia
