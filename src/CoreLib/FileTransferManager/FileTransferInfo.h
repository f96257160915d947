#pragma once

#include "Platform/ObjectID.h"
#include "Platform/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

// The state of one ledger row.
enum FileTransferStatus : unsigned {
    FileTransferStatusQueued = 0,
    FileTransferStatusRunning = 1,
    FileTransferStatusCompleted = 2,
    FileTransferStatusFailed = 3,
};

// One row of a transfer ledger: a downloaded document or an uploaded file. Rows are equal when
// they stand for the same record, whatever their other fields.
class FileTransferInfo {
public:
    // Nothing when the user info has no "documentMID" ("fileMID" for uploads).
    static std::shared_ptr<FileTransferInfo> createWithDownloadNotification(const UserInfo& userInfo);
    static std::shared_ptr<FileTransferInfo> createWithUploadNotification(const UserInfo& userInfo);

    const ObjectID& entityMID() const { return entityMID_; }
    const std::optional<std::string>& filename() const { return filename_; }
    const std::string& tenantID() const { return tenantID_; }
    FileTransferStatus transferStatus() const { return transferStatus_; }
    void setTransferStatus(FileTransferStatus status) { transferStatus_ = status; }
    double progress() const { return progress_; }
    void setProgress(double progress) { progress_ = progress; }

    bool transferInProgress() const { return transferStatus_ <= FileTransferStatusRunning; }
    bool isEqualToInfo(const FileTransferInfo& other) const { return entityMID_ == other.entityMID_; }
    // The tenant's display name, or nothing.
    std::optional<std::string> tenantName() const;
    // The drive path of the row's file (any file of a document), or nothing.
    std::optional<std::string> fullPath() const;

private:
    static std::shared_ptr<FileTransferInfo> create(const UserInfo& userInfo, const char* key);

    ObjectID entityMID_;
    std::optional<std::string> filename_;
    std::string tenantID_;
    FileTransferStatus transferStatus_ = FileTransferStatusQueued;
    double progress_ = 0;
};

}  // namespace quorvia
