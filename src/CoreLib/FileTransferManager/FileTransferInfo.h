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

// Why a transfer in progress is not sending: it waits between attempts ("retrying") or for a
// condition that lasts to pass ("waiting"), for `reason`, since the first failure of the kind.
struct TransferWait {
    bool retrying = true;
    std::string reason;
    double since = 0;  // seconds since the epoch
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
    // While the transfer waits (its status stays queued or running); nothing while it sends.
    const std::optional<TransferWait>& wait() const { return wait_; }
    void setWait(std::optional<TransferWait> wait) { wait_ = std::move(wait); }
    // The folder its bytes were set aside in, when they were (the upload then ends done, not
    // failed); empty otherwise.
    const std::string& keptIn() const { return keptIn_; }
    void setKeptIn(std::string folder) { keptIn_ = std::move(folder); }
    // The person took the service's version of the conflict its upload met: the row ends done.
    bool theirsTaken() const { return theirsTaken_; }
    void setTheirsTaken(bool taken) { theirsTaken_ = taken; }
    // Why it failed, in words, when it did; empty otherwise.
    const std::string& failureReason() const { return failureReason_; }
    void setFailureReason(std::string reason) { failureReason_ = std::move(reason); }
    // The row's state in words: "queued", "sending" ("receiving" for a download), "retrying: the service is unavailable since
    // 10:42" (local time), "waiting: the service has no space left", "done", "kept in ~/<folder>",
    // "server version taken",
    // "failed" or "failed: <reason>".
    std::string stateInWords() const;
    // Why it waits, in words: "the service is unavailable since 10:42", "the service has no space
    // left"; empty while it does not wait.
    std::string waitInWords() const;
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
    std::optional<TransferWait> wait_;
    std::string failureReason_;
    std::string keptIn_;
    bool theirsTaken_ = false;
    bool download_ = false;
};

}  // namespace quorvia
