/*
 * Keeps the rows of recent transfers in step with the notifications that transfers post. The first
 * observe call fixes whether an instance follows uploads or downloads, and that choice decides
 * which notifications it handles and how a row is built from them. A start puts a fresh row at the
 * front, while progress, waits and ends change the matching row in place, most of them adding it
 * if it is not there. Changes are then announced under the ledger's kind, with progress using a
 * notification of its own so that listeners can tell it from a change of the list.
 */
#include "CoreLib/FileTransferManager/FTMLedger.h"

#include "CoreLib/Base/ConflictNotifications.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"

#include <algorithm>

namespace quorvia {

FTMLedger::FTMLedger(ServiceRegistry& registry) : registry_(registry) {}

// The observers capture a bare pointer to the ledger, so they have to be gone before its members
// are.
FTMLedger::~FTMLedger()
{
    registry_.notificationCenter().removeObserver(this);
}

void FTMLedger::observeDownloadEvents() { observe(false); }

void FTMLedger::observeUploadEvents() { observe(true); }

// The first call wins: a ledger already following downloads that is asked to follow uploads logs a
// warning and stays with downloads.
void FTMLedger::observe(bool uploads)
{
    if (alreadyObserving_) {
        QV_LOG_WARN(kLogContextFileTransfer, "{} called for already-observing ledger. Ignoring.",
                    uploads ? "observeUploadEvents" : "observeDownloadEvents");
        return;
    }
    monitoringUploads_ = uploads;
    alreadyObserving_ = true;
    auto& center = registry_.notificationCenter();
    // Removing before adding leaves one observer per name, so a notification is not handled twice.
    auto follow = [&](const char* name, void (FTMLedger::*handler)(const Notification&)) {
        center.removeObserver(this, name);
        center.addObserver(this, name, [this, handler](const Notification& notification) { (this->*handler)(notification); });
    };
    if (uploads) {
        follow(kFtmDocumentUploadScheduledNotification, &FTMLedger::didScheduleUpload);
        follow(kFtmDocumentUploadFinishedNotification, &FTMLedger::didFinishUpload);
        follow(kFtmUploadSetAsideNotification, &FTMLedger::didSetAside);
        follow(kConflictTheirsTakenNotification, &FTMLedger::didTakeTheirs);
    } else {
        follow(kFtmDocumentDownloadStartedNotification, &FTMLedger::didStartDownload);
        follow(kFtmDocumentDownloadFinishedNotification, &FTMLedger::didFinishDownload);
    }
    // Progress and wait notifications are shared by both directions, so their handlers filter out
    // those of the other kind.
    follow(kFtmTransferProgressNotification, &FTMLedger::didMakeTransferProgress);
    follow(kFtmTransferWaitingNotification, &FTMLedger::didChangeTransferWait);
}

void FTMLedger::addTransfer(std::shared_ptr<FileTransferInfo> transfer)
{
    // Counted before the move, which leaves the pointer empty. The row dropped for the limit is
    // read through the list and counted down before it is popped.
    countRow(*transfer, 1);
    transfers_.push_front(std::move(transfer));
    if (transfers_.size() > kMaxTransfersInLedger) {
        countRow(*transfers_.back(), -1);
        transfers_.pop_back();
    }
}

// An identifier stays in the map only while its count is above zero. A first row takes it from 0
// to 1, and a change of -1 brings it back to 0 and erases the entry, so contains() is enough to
// ask whether there is a row.
void FTMLedger::countRow(const FileTransferInfo& row, int change)
{
    auto& count = rowCounts_[row.entityMID()];
    count += change;
    if (count <= 0)
        rowCounts_.erase(row.entityMID());
}

void FTMLedger::clearCompletedTransfers()
{
    // The predicate also lowers the count of each row it gives up, so list and counts change in
    // the same pass.
    std::erase_if(transfers_, [this](const auto& row) {
        if (row->transferInProgress())
            return false;
        countRow(*row, -1);
        return true;
    });
    postUpdated();
}

// The result may be null when the notification does not describe a transfer, and callers check for
// that.
std::shared_ptr<FileTransferInfo> FTMLedger::rowFor(const UserInfo& userInfo) const
{
    return monitoringUploads_ ? FileTransferInfo::createWithUploadNotification(userInfo)
                              : FileTransferInfo::createWithDownloadNotification(userInfo);
}

// The identifier only rules rows out; isEqualToInfo decides the match. The pointer returned is
// shared with the list, so a caller's setters change the listed row itself.
std::shared_ptr<FileTransferInfo> FTMLedger::existing(const FileTransferInfo& row) const
{
    if (!rowCounts_.contains(row.entityMID()))
        return nullptr;
    auto found = std::find_if(transfers_.begin(), transfers_.end(),
                              [&](const auto& each) { return each->isEqualToInfo(row); });
    return found == transfers_.end() ? nullptr : *found;
}

void FTMLedger::remove(const FileTransferInfo& row)
{
    if (!rowCounts_.contains(row.entityMID()))
        return;
    std::erase_if(transfers_, [&](const auto& each) { return each->isEqualToInfo(row); });
    rowCounts_.erase(row.entityMID());
}

// A transfer started again replaces its old row and moves to the front instead of being listed
// twice. The removal has to come before the insertion, because the new row would match itself and
// be taken out too.
void FTMLedger::begin(std::shared_ptr<FileTransferInfo> row, FileTransferStatus status)
{
    if (!row)
        return;
    row->setTransferStatus(status);
    remove(*row);
    addTransfer(std::move(row));
    postUpdated();
}

// The ledger's row of the transfer a notification names, added when it has none yet.
std::shared_ptr<FileTransferInfo> FTMLedger::keptRowFor(const UserInfo& userInfo)
{
    auto row = rowFor(userInfo);
    if (!row)
        return nullptr;
    if (auto kept = existing(*row))
        return kept;
    addTransfer(row);
    return row;
}

void FTMLedger::finish(const UserInfo& userInfo)
{
    // A row set aside or settled with the service's version already has its final state. Without
    // this return, the end of the upload that follows would overwrite it, possibly as a failure.
    auto kept = keptRowFor(userInfo);
    if (!kept || !kept->keptIn().empty() || kept->theirsTaken())
        return;
    // A null "error" (an upload cancelled before it ran) is a failure too.
    const auto error = userInfo.find(kUserInfoError);
    // The presence of the key decides the status, and its value only supplies the reason. A key
    // holding something other than an Error gives a failed row with an empty reason, and no key at
    // all gives a completed one.
    kept->setTransferStatus(error != userInfo.end() ? FileTransferStatusFailed : FileTransferStatusCompleted);
    kept->setWait(std::nullopt);
    kept->setFailureReason(error != userInfo.end() && std::holds_alternative<Error>(error->second)
                               ? ServiceFailure::noticeReason(std::get<Error>(error->second))
                               : std::string());
    if (kept->transferStatus() == FileTransferStatusFailed)
        QV_LOG_INFO(kLogContextFileTransfer, "Transfer of {}: {}", X(kept->filename().value_or("")), kept->stateInWords());
    postUpdated();
}

void FTMLedger::didStartDownload(const Notification& notification)
{
    begin(rowFor(notification.userInfo), FileTransferStatusRunning);
}

void FTMLedger::didFinishDownload(const Notification& notification) { finish(notification.userInfo); }

void FTMLedger::didScheduleUpload(const Notification& notification)
{
    begin(rowFor(notification.userInfo), FileTransferStatusQueued);
}

void FTMLedger::didFinishUpload(const Notification& notification) { finish(notification.userInfo); }

void FTMLedger::didSetAside(const Notification& notification)
{
    auto kept = keptRowFor(notification.userInfo);
    if (!kept)
        return;
    // The place is what later makes finish leave this row alone. If the notification carries none,
    // the value is empty and a later end is applied as usual.
    kept->setKeptIn(stringValue(notification.userInfo, "keptIn").value_or(""));
    kept->setTransferStatus(FileTransferStatusCompleted);
    kept->setWait(std::nullopt);
    kept->setFailureReason({});
    postUpdated();
}

void FTMLedger::didTakeTheirs(const Notification& notification)
{
    // Unlike the other updates, this one adds no row: a conflict settled for a file that is not
    // listed changes nothing.
    auto row = rowFor(notification.userInfo);
    auto kept = row ? existing(*row) : nullptr;
    if (!kept)
        return;
    kept->setTheirsTaken(true);
    kept->setTransferStatus(FileTransferStatusCompleted);
    kept->setWait(std::nullopt);
    kept->setFailureReason({});
    QV_LOG_INFO(kLogContextFileTransfer, "Transfer of {}: {}", X(kept->filename().value_or("")), kept->stateInWords());
    postUpdated();
}

void FTMLedger::didMakeTransferProgress(const Notification& notification)
{
    const bool download = notification.userInfo.count("download") > 0;
    // Equal values mean the wrong direction: a download (true) reaching an upload ledger (true),
    // or an upload (false) reaching a download ledger (false).
    if (download == monitoringUploads_)
        return;
    auto kept = keptRowFor(notification.userInfo);
    if (!kept)
        return;
    kept->setProgress(static_cast<float>(doubleValue(notification.userInfo, "progress").value_or(0)));
    // Bytes are moving again, so a wait shown until now no longer holds.
    kept->setWait(std::nullopt);
    kept->setTransferStatus(download ? FileTransferStatusRunning : FileTransferStatusQueued);
    registry_.notificationCenter().post(kFtmLedgerProgressUpdatedNotification,
                                        {{"ledger", std::string(monitoringUploads_ ? "upload" : "download")},
                                         {"transfer", kept->entityMID()}});
}

void FTMLedger::didChangeTransferWait(const Notification& notification)
{
    // Here the direction is read from the presence of documentMID, not from the "download" key
    // that progress notifications carry.
    const bool download = notification.userInfo.count("documentMID") > 0;
    if (download == monitoringUploads_)
        return;
    auto kept = keptRowFor(notification.userInfo);
    if (!kept)
        return;
    const std::string state = stringValue(notification.userInfo, "state").value_or("");
    // Taken before the row changes, so that repeated notices of the same wait are not logged
    // again.
    const std::string before = kept->stateInWords();
    if (state == "sending") {
        kept->setWait(std::nullopt);
    } else {
        TransferWait wait;
        // Only "waiting" counts as a plain wait. Any other state besides "sending", a missing one
        // included, is shown as retrying.
        wait.retrying = state != "waiting";
        wait.reason = stringValue(notification.userInfo, "reason").value_or("");
        wait.since = doubleValue(notification.userInfo, "since").value_or(0);
        kept->setWait(std::move(wait));
        // Said when the state changes, for whoever reads the log rather than the list.
        if (kept->stateInWords() != before)
            QV_LOG_INFO(kLogContextFileTransfer, "Transfer of {}: {}", X(kept->filename().value_or("")), kept->stateInWords());
    }
    postUpdated();
}

void FTMLedger::postUpdated()
{
    registry_.notificationCenter().post(kFtmLedgerUpdatedNotification,
                                        {{"ledger", std::string(monitoringUploads_ ? "upload" : "download")}});
}

}  // namespace quorvia
