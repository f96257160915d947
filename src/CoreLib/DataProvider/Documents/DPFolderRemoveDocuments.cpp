/*
 * Sends the request that takes a fixed list of documents out of one folder, and optionally out of
 * its collection too. It ends at once when started() refuses, and otherwise posts the parameters
 * built here. A failure is logged, announced on the main thread with the folder and document IDs,
 * and only then ends the operation.
 */
#include "CoreLib/DataProvider/Documents/DPFolderRemoveDocuments.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Documents/DPPlacementSupport.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

DPFolderRemoveDocuments::DPFolderRemoveDocuments(std::string folderID, std::vector<std::string> documentIDs)
    : folderID_(std::move(folderID)), documentIDs_(std::move(documentIDs))
{
    setNotificationNameSuccess(kRemoveDocumentsFromFolderSuccessNotification);
    setNotificationNameFail(kRemoveDocumentsFromFolderFailNotification);
}

// The collection flag is read when the parameters are built, so setRemoveFromCollection() must be
// called before that. Left alone it is false, and the request asks for removal from the folder
// only.
nlohmann::json DPFolderRemoveDocuments::params() const
{
    return {{"action", "remove-documents"},
            {"params", {{"documents", documentIDs_}, {"remove-from-collection", removeFromCollection()}}}};
}

void DPFolderRemoveDocuments::start()
{
    if (!started()) {
        done();
        return;
    }
    POST();
}

HttpSession::Failure DPFolderRemoveDocuments::failureBlock()
{
    auto self = std::static_pointer_cast<DPFolderRemoveDocuments>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        QV_LOG_ERROR(kLogContextDataProvider, "Error removing documents from collection: {}", error.description());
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
