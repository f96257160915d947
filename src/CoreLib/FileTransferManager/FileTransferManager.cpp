/*
 * Routes each transfer request to a download, upload or preview part. The accessors build what
 * they return on first call and keep it, and the download and upload parts are both constructed
 * with the result of `session()`, so cancelling that session reaches both. Teardown cancels first,
 * then takes down the parts that exist.
 */
#include "CoreLib/FileTransferManager/FileTransferManager.h"

#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/FileTransferManager/DocumentPreview/DocumentPreviewManager.h"
#include "CoreLib/FileTransferManager/FTMDownload.h"
#include "CoreLib/FileTransferManager/FTMUpload.h"
#include "CoreLib/Persistence/DBFile.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <filesystem>

namespace quorvia {

FileTransferManager::FileTransferManager(ServiceRegistry& registry) : registry_(registry)
{
    auto downloads = registry_.context()->downloadDirectoryURL();
    std::error_code error;
    // `create_directories` returns false for a folder that already exists, so the comma expression
    // drops its result and tests `error` instead.
    if (!downloads || (std::filesystem::create_directories(*downloads, error), error))
        QV_LOG_ERROR(kLogContextFileTransfer, "Error creating downloads folder: {}",
                     downloads ? error.message() : std::string("no data directory"));
}

// Defined here because destroying the `unique_ptr` needs the complete `DocumentPreviewManager`,
// which the header only declares.
FileTransferManager::~FileTransferManager() = default;

std::shared_ptr<HttpSession> FileTransferManager::session()
{
    if (!session_) {
        HttpSessionConfiguration configuration;
        // Completions are queued on the main queue, so the parts' state needs no lock against
        // them.
        configuration.completionExecutor = [](std::function<void()> work) { mainQueue().async(std::move(work)); };
        session_ = HttpSession::create("", std::move(configuration));
    }
    return session_;
}

std::shared_ptr<FTMDownload> FileTransferManager::downloadManager()
{
    if (!downloadManager_) {
        // Stored before `setup()` runs, so a call back into this accessor during setup finds this
        // object and makes no second one.
        downloadManager_ = std::make_shared<FTMDownload>(registry_, session());
        downloadManager_->setup();
    }
    return downloadManager_;
}

std::shared_ptr<FTMUpload> FileTransferManager::uploadManager()
{
    if (!uploadManager_) {
        uploadManager_ = std::make_shared<FTMUpload>(registry_, session());
        uploadManager_->setup();
    }
    return uploadManager_;
}

DocumentPreviewManager& FileTransferManager::documentPreviewManager()
{
    if (!documentPreviewManager_)
        documentPreviewManager_ = std::make_unique<DocumentPreviewManager>(registry_);
    return *documentPreviewManager_;
}

void FileTransferManager::upload(const std::shared_ptr<DBFile>& file)
{
    uploadManager()->upload(file);
}

void FileTransferManager::download(const std::shared_ptr<DBDocument>& document, bool useOperationQueue)
{
    if (useOperationQueue)
        downloadManager()->downloadUsingOperationQueue(document);
    else
        downloadManager()->download(document);
}

void FileTransferManager::queueDownload(const std::shared_ptr<DBDocument>& document,
                                        const std::vector<std::shared_ptr<DBFile>>& files)
{
    downloadManager()->downloadUsingOperationQueue(document, files);
}

void FileTransferManager::cancelAllTransfers()
{
    // `session_` is kept, not reset: parts made later receive the same invalidated session.
    session()->invalidateAndCancel();
}

void FileTransferManager::cancelTransfersFor(const std::shared_ptr<DBFile>& file)
{
    if (!file)
        return;
    // The upload is found by the file's own ID, the download by its document, so a file without a
    // document has just its upload cancelled.
    uploadManager()->cancelUploadFor(file->objectID());
    if (auto document = file->document())
        downloadManager()->cancelDownloadFor(document);
}

void FileTransferManager::cancelUploadFor(const ObjectID& fileMID)
{
    uploadManager()->cancelUploadFor(fileMID);
}

void FileTransferManager::cancelDownloadsForUnsyncedNodes()
{
    downloadManager()->cancelDownloadsForUnsyncedNodes();
}

void FileTransferManager::downloadPreviewFor(const std::shared_ptr<DBDocument>& document)
{
    documentPreviewManager().downloadPreviewFor(document);
}

void FileTransferManager::tearDown()
{
    cancelAllTransfers();
    // Tests the member, not the accessor, which would build a part merely to tear it down.
    if (downloadManager_)
        downloadManager_->tearDown();
    if (uploadManager_)
        uploadManager_->tearDown();
}

}  // namespace quorvia
