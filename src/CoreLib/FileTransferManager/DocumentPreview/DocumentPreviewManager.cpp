/*
 * Starts preview downloads on request and remembers which documents have one under way.
 * downloadPreviewFor puts the document's id into ongoingPreviewFetches_ and queues an operation;
 * the notification that operation posts at its end brings didFetchDocumentPreview to take the id
 * out again. The session and the operation queue are made on first use and then kept.
 */
#include "CoreLib/FileTransferManager/DocumentPreview/DocumentPreviewManager.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/FileTransferManager/DocumentPreview/DownloadDocumentPreviewOperation.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/OperationQueue.h"
#include "Platform/SerialQueue.h"

#include <filesystem>

namespace quorvia {

DocumentPreviewManager::DocumentPreviewManager(ServiceRegistry& registry) : registry_(registry)
{
    auto& center = registry_.notificationCenter();
    // Both outcomes share one handler: a failed fetch must free its document too, or later
    // requests for it would be turned away.
    for (const char* name : {kGetDocumentPreviewSuccessNotification, kGetDocumentPreviewFailNotification}) {
        center.removeObserver(this, name);
        center.addObserver(this, name, [this](const Notification& notification) { didFetchDocumentPreview(notification); });
    }
}

DocumentPreviewManager::~DocumentPreviewManager()
{
    // The observers capture a plain this, so they have to go before the object does.
    registry_.notificationCenter().removeObserver(this);
}

std::shared_ptr<HttpSession> DocumentPreviewManager::session()
{
    if (!session_) {
        callbackQueue_ = std::make_shared<SerialQueue>("DocumentPreviewManager");
        HttpSessionConfiguration configuration;
        configuration.redirects = HttpRedirectPolicy::Refuse;
        // Holds its own reference to the queue, so the queue lives as long as this executor.
        configuration.completionExecutor = [queue = callbackQueue_](std::function<void()> work) {
            queue->async(std::move(work));
        };
        session_ = HttpSession::create("", std::move(configuration));
    }
    return session_;
}

OperationQueue& DocumentPreviewManager::operations()
{
    if (!operations_)
        operations_ = std::make_unique<OperationQueue>("DocumentPreviewFetcher", kMaxSimultaneousDocumentPreviewDownloads);
    return *operations_;
}

void DocumentPreviewManager::downloadPreviewFor(const std::shared_ptr<DBDocument>& document)
{
    assertMain();
    auto previewFile = document ? document->previewFileURL() : std::nullopt;
    if (!previewFile)
        return;
    // With an error code exists does not throw; a check that fails counts as absent and the fetch
    // goes ahead.
    std::error_code ignored;
    if (std::filesystem::exists(*previewFile, ignored))
        return;
    if (!ongoingPreviewFetches_.insert(document->entityID()).second)
        return;
    auto operation = std::make_shared<DownloadDocumentPreviewOperation>(document, registry_);
    operation->setSession(session());
    operations().addOperation(operation);
}

void DocumentPreviewManager::didFetchDocumentPreview(const Notification& notification)
{
    ongoingPreviewFetches_.erase(stringValue(notification.userInfo, kUserInfoDocumentID).value_or(""));
}

}  // namespace quorvia
