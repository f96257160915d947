/*
 * Sends one POST that adds documents to a collection, with the body built by params(). start()
 * goes ahead when started() allows it and otherwise ends the operation at once. A failed request
 * lands in failureBlock(), which lets a 404 end the step without a notification and reports other
 * errors by a log line and the fail notification before done().
 */
#include "CoreLib/DataProvider/Documents/DPCollectionAddDocuments.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Documents/DPPlacementSupport.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

DPCollectionAddDocuments::DPCollectionAddDocuments(std::string collectionID, std::vector<std::string> documentIDs)
    : collectionID_(std::move(collectionID)), documentIDs_(std::move(documentIDs))
{
    setNotificationNameSuccess(kAddDocumentsToCollectionSuccessNotification);
    setNotificationNameFail(kAddDocumentsToCollectionFailNotification);
}

nlohmann::json DPCollectionAddDocuments::params() const
{
    // For documents d1 and d2 the body is {"action": "add-documents", "params": {"documents":
    // ["d1", "d2"]}}.
    return {{"action", "add-documents"}, {"params", {{"documents", documentIDs_}}}};
}

void DPCollectionAddDocuments::start()
{
    if (!started()) {
        done();
        return;
    }
    POST();
}

HttpSession::Failure DPCollectionAddDocuments::failureBlock()
{
    // The shared pointer keeps this operation alive until the answer has been handled.
    auto self = std::static_pointer_cast<DPCollectionAddDocuments>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        const auto response = responseFromError(error);
        if (response && response->statusCode == kHTTPNotFound) {
            self->done();
            return;
        }
        QV_LOG_ERROR(kLogContextDataProvider, "Error adding documents to collection: {}", error.description());
        // Posted on the main thread before the end, so that a sequence running this step has
        // stopped before its next step could start.
        mainQueue().async([self] {
            self->postNotification(self->notificationNameFail(),
                                   {{"collection", self->collectionID_}, {"documents", documentsValue(self->documentIDs_)}});
            self->done();
        });
    };
}

}  // namespace quorvia
