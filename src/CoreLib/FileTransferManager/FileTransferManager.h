#pragma once

#include "CoreLib/Base/Services/FileTransferService.h"

#include <memory>

namespace quorvia {

class DocumentPreviewManager;
class FTMDownload;
class FTMUpload;
class HttpSession;
class ServiceRegistry;

// The one entry point through which document content moves: downloads and uploads share one
// session (redirects followed, callbacks on the main thread); previews have their own. Each
// part is made on first use. Main thread only.
class FileTransferManager : public FileTransferService {
public:
    explicit FileTransferManager(ServiceRegistry& registry);
    ~FileTransferManager() override;
    FileTransferManager(const FileTransferManager&) = delete;
    FileTransferManager& operator=(const FileTransferManager&) = delete;

    void upload(const std::shared_ptr<DBFile>& file) override;
    void download(const std::shared_ptr<DBDocument>& document, bool useOperationQueue = false) override;
    void queueDownload(const std::shared_ptr<DBDocument>& document,
                       const std::vector<std::shared_ptr<DBFile>>& files) override;
    // Cancels every running task; the session accepts no new one, so later transfers fail at once.
    void cancelAllTransfers();
    void cancelTransfersFor(const std::shared_ptr<DBFile>& file) override;
    void cancelUploadFor(const ObjectID& fileMID) override;
    void cancelDownloadsForUnsyncedNodes() override;
    void downloadPreviewFor(const std::shared_ptr<DBDocument>& document) override;
    void tearDown() override;

    std::shared_ptr<FTMDownload> downloadManager();
    std::shared_ptr<FTMUpload> uploadManager();
    DocumentPreviewManager& documentPreviewManager();
    std::shared_ptr<HttpSession> session();

private:
    ServiceRegistry& registry_;
    std::shared_ptr<HttpSession> session_;
    std::shared_ptr<FTMDownload> downloadManager_;
    std::shared_ptr<FTMUpload> uploadManager_;
    std::unique_ptr<DocumentPreviewManager> documentPreviewManager_;
};

}  // namespace quorvia
