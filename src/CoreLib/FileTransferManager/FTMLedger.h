#pragma once

#include "CoreLib/FileTransferManager/FileTransferInfo.h"

#include <deque>
#include <memory>
#include <unordered_map>

namespace quorvia {

struct Notification;
class ServiceRegistry;

// The in-memory list of recent transfers that the popover shows: one row per downloaded
// document or uploaded file, newest first, at most kMaxTransfersInLedger rows. It learns of
// transfers only from the transfer notifications and announces its changes with its own.
// Main thread only.
class FTMLedger {
public:
    explicit FTMLedger(ServiceRegistry& registry);
    ~FTMLedger();
    FTMLedger(const FTMLedger&) = delete;
    FTMLedger& operator=(const FTMLedger&) = delete;

    void observeDownloadEvents();
    void observeUploadEvents();

    const std::deque<std::shared_ptr<FileTransferInfo>>& transfers() const { return transfers_; }
    bool monitoringUploads() const { return monitoringUploads_; }
    // Inserts at the front and drops the oldest row beyond the limit.
    void addTransfer(std::shared_ptr<FileTransferInfo> transfer);
    // Keeps the rows still in progress, in their order.
    void clearCompletedTransfers();

    void didStartDownload(const Notification& notification);
    void didFinishDownload(const Notification& notification);
    void didScheduleUpload(const Notification& notification);
    void didFinishUpload(const Notification& notification);
    // The file's bytes were set aside: its row says where, and the end of its upload that follows
    // leaves it so.
    void didSetAside(const Notification& notification);
    void didMakeTransferProgress(const Notification& notification);
    // The person took the service's version of the conflict the file's upload met: its row
    // says so, and the end of its upload that follows leaves it so.
    void didTakeTheirs(const Notification& notification);
    // A transfer started or stopped waiting; the row takes the state and its reason.
    void didChangeTransferWait(const Notification& notification);

private:
    std::shared_ptr<FileTransferInfo> rowFor(const UserInfo& userInfo) const;
    std::shared_ptr<FileTransferInfo> existing(const FileTransferInfo& row) const;
    std::shared_ptr<FileTransferInfo> keptRowFor(const UserInfo& userInfo);
    void remove(const FileTransferInfo& row);
    void begin(std::shared_ptr<FileTransferInfo> row, FileTransferStatus status);
    void finish(const UserInfo& userInfo);
    void postUpdated();
    void countRow(const FileTransferInfo& row, int change);
    void observe(bool uploads);

    ServiceRegistry& registry_;
    std::deque<std::shared_ptr<FileTransferInfo>> transfers_;
    // Rows per document: a document without a row is answered without walking the list.
    std::unordered_map<ObjectID, int> rowCounts_;
    bool alreadyObserving_ = false;
    bool monitoringUploads_ = false;
};

}  // namespace quorvia
