/*
 * Sends the request that adds a fixed list of documents to one folder and names the notifications
 * for both outcomes. A start that started() refuses ends the operation at once; otherwise the base
 * class posts the parameters built here. Failure is handled here, on the main thread, by a
 * notification with the folder and document IDs and then the end.
 */
#include "CoreLib/DataProvider/Documents/DPFolderAddDocuments.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Documents/DPPlacementSupport.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

DPFolderAddDocuments::DPFolderAddDocuments(std::string folderID, std::vector<std::string> documentIDs)
    : folderID_(std::move(folderID)), documentIDs_(std::move(documentIDs))
{
    setNotificationNameSuccess(kAddDocumentsToFolderSuccessNotification);
    setNotificationNameFail(kAddDocumentsToFolderFailNotification);
}

// For documents d1 and d2 the "params" object holds "documents": ["d1", "d2"]. The folder is named
// by path() alone.
nlohmann::json DPFolderAddDocuments::params() const
{
    return {{"action", "add-documents"}, {"params", {{"documents", documentIDs_}}}};
}

void DPFolderAddDocuments::start()
{
    if (!started()) {
        done();
        return;
    }
    POST();
}

HttpSession::Failure DPFolderAddDocuments::failureBlock()
{
    auto self = std::static_pointer_cast<DPFolderAddDocuments>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        QV_LOG_ERROR(kLogContextDataProvider, "Error adding documents to folder: {}", error.description());
        // Posted on the main thread before the end, so that a sequence running this step has
        // stopped before its next step could start.
        mainQueue().async([self] {
            self->postNotification(self->notificationNameFail(),
                                   {{"folder", self->folderID_}, {"documents", documentsValue(self->documentIDs_)}});
            self->done();
        });
    };
}

}  // namespace quorvia
