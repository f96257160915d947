#pragma once

#include "CoreLib/FileTransferManager/DocumentPreview/DocumentPreviewFileExtensions.h"

#include <memory>
#include <set>
#include <string>

namespace quorvia {

class DBDocument;
class HttpSession;
class OperationQueue;
class SerialQueue;
struct Notification;
class ServiceRegistry;

// Fetches the preview images the drive offers through its extended attributes: at most one fetch
// per document and five at a time on "DocumentPreviewFetcher", through a session of its own that
// never follows redirects and calls back on a serial queue. Requests come on the main thread.
class DocumentPreviewManager {
public:
    explicit DocumentPreviewManager(ServiceRegistry& registry);
    ~DocumentPreviewManager();
    DocumentPreviewManager(const DocumentPreviewManager&) = delete;
    DocumentPreviewManager& operator=(const DocumentPreviewManager&) = delete;

    // Nothing when the preview of the current version is present or a fetch of the document runs.
    void downloadPreviewFor(const std::shared_ptr<DBDocument>& document);
    void didFetchDocumentPreview(const Notification& notification);

    const DocumentPreviewFileExtensions& supportedFileExtensions() const { return supportedFileExtensions_; }
    const std::set<std::string>& ongoingPreviewFetches() const { return ongoingPreviewFetches_; }
    std::shared_ptr<HttpSession> session();
    OperationQueue& operations();

private:
    ServiceRegistry& registry_;
    DocumentPreviewFileExtensions supportedFileExtensions_;
    std::set<std::string> ongoingPreviewFetches_;  // main thread
    std::shared_ptr<SerialQueue> callbackQueue_;
    std::shared_ptr<HttpSession> session_;
    std::unique_ptr<OperationQueue> operations_;
};

}  // namespace quorvia
