/*
 * Downloads one preview image, moves it to the document's preview path and reports the outcome by
 * notification. The constructor takes what it needs from the document and the tenant, so the
 * transfer callbacks work without either record. didFinishDownloading notes in arrived_ and
 * stored_ how far the body got, and didComplete judges the transfer by them, so it has to run
 * second. Success goes over the main queue to refresh the drive before it is announced; failures
 * end in fail().
 */
#include "CoreLib/FileTransferManager/DocumentPreview/DownloadDocumentPreviewOperation.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

namespace quorvia {

namespace fs = std::filesystem;

// The document must not be null: it is read here without a check.
DownloadDocumentPreviewOperation::DownloadDocumentPreviewOperation(const std::shared_ptr<DBDocument>& document,
                                                                   ServiceRegistry& registry)
    : registry_(registry),
      documentID_(document->entityID()),
      downloadPreviewURL_(registry.configuration()->baseURL() + document->downloadPreviewURL()),
      previewFileURL_(document->previewFileURL()),
      documentName_(document->name())
{
    setTenantID(document->tenantID());
    auto manager = TenantManager::forTenant(tenantID(), registry);
    auto tenant = manager ? manager->tenant() : nullptr;
    // Without a tenant or token access the header stays empty, and start still sends the request
    // with it.
    authHeader_ = tenant && tenant->tokenAccess() ? tenant->authHeader() : std::string();
    auto folder = registry.context()->dataDirectoryURL();
    temporaryFolder_ = folder ? folder->string() : std::string();
}

void DownloadDocumentPreviewOperation::start()
{
    if (!started()) {
        done();
        return;
    }
    // Checked before anything is sent, because didFinishDownloading dereferences previewFileURL_
    // without asking again.
    if (!session_ || !previewFileURL_ || temporaryFolder_.empty()) {
        fail();
        return;
    }
    HttpRequest request;
    request.url = downloadPreviewURL_;
    request.headers["Accept"] = "image/png, image/jpeg";
    request.headers[kHTTPAuthKey] = authHeader_;
    request.headers[kHTTPUserAgentKey] = registry_.context()->userAgent();
    // The callbacks share ownership, which keeps the operation alive for as long as the transfer
    // holds them.
    auto self = std::static_pointer_cast<DownloadDocumentPreviewOperation>(shared_from_this());
    HttpTransferCallbacks callbacks;
    callbacks.didFinishDownloading = [self](const HttpTaskPtr& task, const std::string& location) {
        self->didFinishDownloading(task, location);
    };
    callbacks.didComplete = [self](const HttpTaskPtr& task, const std::string&, const std::optional<Error>& error) {
        self->didComplete(task, error);
    };
    task_ = session_->downloadTask(std::move(request), temporaryFolder_, std::move(callbacks));
    task_->resume();
}

void DownloadDocumentPreviewOperation::didFinishDownloading(const HttpTaskPtr& task, const std::string& location)
{
    // Set before the status is looked at: a 404 with a body then reaches the status check in
    // didComplete instead of being logged as "no file".
    arrived_ = true;
    auto response = task->response();
    const long status = response ? response->statusCode : 0;
    if (status < 200 || status > 299)
        return;
    std::error_code error;
    fs::create_directories(previewFileURL_->parent_path(), error);
    if (error) {
        QV_LOG_ERROR(kLogContextCore, "DownloadDocumentPreviewOperation: error creating document preview folder for {}",
                     X(documentName_));
        return;
    }
    // A POSIX rename would silently replace an existing file, hence the look beforehand. stored_
    // stays false here, so the operation ends as failed.
    if (fs::exists(*previewFileURL_, error)) {
        // The image already there stays.
        QV_LOG_ERROR(kLogContextCore, "DownloadDocumentPreviewOperation: error moving document preview for {}",
                     X(documentName_));
        return;
    }
    // A rename cannot cross file systems: the temporary folder and the preview folder have to be
    // on the same one, otherwise this sets the error.
    fs::rename(location, *previewFileURL_, error);
    if (error) {
        QV_LOG_ERROR(kLogContextCore, "DownloadDocumentPreviewOperation: error moving document preview for {}",
                     X(documentName_));
        return;
    }
    stored_ = true;
}

void DownloadDocumentPreviewOperation::didComplete(const HttpTaskPtr& task, const std::optional<Error>& error)
{
    if (error || !arrived_) {
        QV_LOG_ERROR(kLogContextCore, "Error retrieving document preview: {}",
                     error ? error->description() : std::string("no file"));
        fail();
        return;
    }
    auto response = task->response();
    const long status = response ? response->statusCode : 0;
    if (status < 200 || status > 299) {
        QV_LOG_INFO(kLogContextCore, "Document preview of {} answered with status {}.", X(documentID_), status);
        fail();
        return;
    }
    // Nothing is logged here, since didFinishDownloading has already logged why a successful body
    // was not stored.
    if (!stored_) {
        fail();
        return;
    }
    auto self = std::static_pointer_cast<DownloadDocumentPreviewOperation>(shared_from_this());
    // The document is looked up anew by its id, as it may have gone during the download. In that
    // case the refresh is skipped, but success is still posted because the image is in place.
    mainQueue().async([self] {
        auto manager = TenantManager::forTenant(self->tenantID(), self->registry_);
        auto dao = manager ? manager->dao() : nullptr;
        auto document = dao ? dao->document().findByID(self->documentID_) : nullptr;
        if (auto workspace = document ? self->registry_.workspace() : nullptr) {
            for (const auto& file : document->files())
                workspace->refreshPath(file->fullPath());
        }
        self->registry_.notificationCenter().post(kGetDocumentPreviewSuccessNotification,
                                                  {{kUserInfoDocumentID, self->documentID_}});
        self->done();
    });
}

void DownloadDocumentPreviewOperation::fail()
{
    // The id in the notification is what lets DocumentPreviewManager accept another request for
    // this document.
    registry_.notificationCenter().post(kGetDocumentPreviewFailNotification, {{kUserInfoDocumentID, documentID_}});
    done();
}

}  // namespace quorvia
