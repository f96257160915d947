#pragma once

#include "Platform/ObjectID.h"

#include <memory>
#include <vector>

namespace quorvia {

class DBDocument;
class DBFile;

// What the other subsystems need of `FileTransferManager`.
class FileTransferService {
public:
    virtual ~FileTransferService() = default;
    // Cancels every queued and running transfer and releases the transfer queues.
    virtual void tearDown() = 0;
    // Sends the file's content as a new document or a new version.
    virtual void upload(const std::shared_ptr<DBFile>& /*file*/) {}
    // Downloads the document's current version (its conflict version when in conflict): at once,
    // or waiting its turn on the download queue.
    virtual void download(const std::shared_ptr<DBDocument>& /*document*/, bool /*useOperationQueue*/ = false) {}
    // The same on the download queue, given the document's files as read in this turn.
    virtual void queueDownload(const std::shared_ptr<DBDocument>& document,
                               const std::vector<std::shared_ptr<DBFile>>& /*files*/)
    {
        download(document, true);
    }
    // Cancels the file's uploads and its document's downloads.
    virtual void cancelTransfersFor(const std::shared_ptr<DBFile>& /*file*/) {}
    virtual void cancelDownloadsForUnsyncedNodes() {}
    // Fetches the preview image of the document's current version unless it is present.
    virtual void downloadPreviewFor(const std::shared_ptr<DBDocument>& /*document*/) {}
    // Cancels the queued or running upload of that file record; its finished notification
    // (kFtmDocumentUploadFinishedNotification with "fileMID") follows.
    virtual void cancelUploadFor(const ObjectID& /*fileMID*/) {}
};

}  // namespace quorvia
