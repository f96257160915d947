/*
 * Carries the upload of one file as an operation without moving the bytes itself. Once started, it
 * waits if asked to, subscribes to the finished notification, checks the file record and its
 * document, and passes the file to the transfer manager. From then on it stays executing until a
 * notification with its own fileMID arrives, which refreshes the badges, ends the operation and
 * reports to the command queue. The subscription has to stand before the hand-off, or an early
 * report would be missed.
 */
#include "CoreLib/DataProvider/Documents/DPDocumentUpload.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

namespace quorvia {

DPDocumentUpload::DPDocumentUpload(ObjectID fileMID, bool delay) : fileMID_(std::move(fileMID)), delay_(delay) {}

DPDocumentUpload::~DPDocumentUpload()
{
    NotificationCenter::defaultCenter().removeObserver(this);
}

// Announces the upload on the main thread. The notification goes out even when the file record is
// already gone, only without a filename.
void DPDocumentUpload::didAddToOperationQueue()
{
    auto self = std::static_pointer_cast<DPDocumentUpload>(shared_from_this());
    onMain([self] {
        auto dao = DPMirrorAccess::dao(self->tenantID());
        auto file = dao ? dao->file().objectWithID(self->fileMID_, true) : nullptr;
        UserInfo info{{kUUID, self->identifier()}, {"tenantID", self->tenantID()}, {"fileMID", self->fileMID_}};
        if (file)
            info["filename"] = file->filename();
        NotificationCenter::defaultCenter().post(kFtmDocumentUploadScheduledNotification, info);
    });
}

// Looks up the direct parent only: for a file in a/b it returns the queued creation of b, not that
// of a. Without a file record, a parent or a queued creation there is nothing to wait for.
std::vector<std::shared_ptr<Operation>> DPDocumentUpload::findDependencies(const QueuedOperations& queued)
{
    auto dao = DPMirrorAccess::dao(tenantID());
    auto file = dao ? dao->file().objectWithID(fileMID_, true) : nullptr;
    auto parent = file ? file->parent() : nullptr;
    if (!parent)
        return {};
    if (auto create = queued.createOf(parent->objectID()))
        return {create};
    return {};
}

void DPDocumentUpload::start()
{
    if (isCancelled()) {
        done();
        return;
    }
    setExec(true);
    auto self = std::static_pointer_cast<DPDocumentUpload>(shared_from_this());
    if (delay_) {
        QV_LOG_INFO(kLogContextDataProvider, "DPDocumentUpload: will delay upload.");
        // The captured pointer keeps the operation alive through the wait, during which it already
        // counts as executing.
        mainQueue().after(kDelaySeconds, [self] { self->handOff(); });
        return;
    }
    handOff();
}

void DPDocumentUpload::handOff()
{
    QV_LOG_INFO(kLogContextDataProvider, "Started data-provider: {}", description());
    auto& center = NotificationCenter::defaultCenter();
    // Dropping a previous registration keeps it to one, so that one report leads to one call of
    // didCompleteUpload().
    center.removeObserver(this, kFtmDocumentUploadFinishedNotification);
    // The notification center keeps the block, so a strong pointer in it would hold the operation
    // alive and its destructor could not remove the observer.
    std::weak_ptr<DPDocumentUpload> weak = std::static_pointer_cast<DPDocumentUpload>(shared_from_this());
    center.addObserver(this, kFtmDocumentUploadFinishedNotification, [weak](const Notification& notification) {
        if (auto self = weak.lock())
            self->didCompleteUpload(notification);
    });
    auto dao = DPMirrorAccess::dao(tenantID());
    auto file = dao ? dao->file().objectWithID(fileMID_, true) : nullptr;
    if (!file) {
        // The transfer manager could not name a missing file in its report: end here instead.
        QV_LOG_ERROR(kLogContextDataProvider, "Error uploading document: {}", "the file record is gone");
        center.removeObserver(this);
        DPUnit::reportToCommandQueue(identifier());
        done();
        return;
    }
    // A conflict that came while the upload waited out its delay found no transfer to cancel:
    // the local bytes go up only when the user resolves it.
    if (auto document = file->document(); document && document->hasConflict()) {
        QV_LOG_INFO(kLogContextDataProvider, "Not uploading {}: its document is in conflict.", X(file->filename()));
        center.removeObserver(this);
        DPUnit::reportToCommandQueue(identifier());
        done();
        return;
    }
    if (auto transfers = ServiceRegistry::shared().fileTransferManager())
        transfers->upload(file);
}

void DPDocumentUpload::didCompleteUpload(const Notification& notification)
{
    // Observers hear the end of other files' uploads too, so a report without an ObjectID under
    // "fileMID", or with another file's, is ignored.
    auto entry = notification.userInfo.find("fileMID");
    if (entry == notification.userInfo.end() || !std::holds_alternative<ObjectID>(entry->second) ||
        std::get<ObjectID>(entry->second) != fileMID_)
        return;
    // Unsubscribing first means a second report for the same file cannot end the operation twice.
    NotificationCenter::defaultCenter().removeObserver(this);
    if (auto error = notification.userInfo.find("error"); error != notification.userInfo.end()) {
        const std::string text =
            std::holds_alternative<Error>(error->second) ? std::get<Error>(error->second).description() : std::string("(null)");
        QV_LOG_ERROR(kLogContextDataProvider, "Error uploading document: {}", text);
    }
    reloadFinderSyncStatusForFile(fileMID_);
    // The slot is freed first: the next upload's start is then queued on the main thread ahead
    // of the command queue's bookkeeping for this one.
    done();
    DPUnit::reportToCommandQueue(identifier());
}

void DPDocumentUpload::reloadFinderSyncStatusForFile(const ObjectID& fileMID)
{
    // Refreshes at 2 and 4 seconds after the end. The blocks capture the tenant and the file's ID
    // rather than the operation, which may be gone by then, and read the record afresh. The badge
    // is updated for each file of the document, not just the uploaded one.
    for (double seconds : {kFirstBadgeRefresh, kSecondBadgeRefresh}) {
        mainQueue().after(seconds, [tenant = tenantID(), fileMID] {
            auto dao = DPMirrorAccess::dao(tenant);
            auto file = dao ? dao->file().objectWithID(fileMID, true) : nullptr;
            auto document = file ? file->document() : nullptr;
            if (!document)
                return;
            for (const auto& copy : document->files())
                DPMirrorAccess::updateBadge(copy);
        });
    }
}

void DPDocumentUpload::cancel()
{
    QV_LOG_INFO(kLogContextDataProvider, "Canceling DPDocumentUpload: {}", description());
    // Read before the base class cancels, so that it tells the state up to now. An upload that had
    // not started has handed nothing over, and the transfer manager is left alone.
    const bool wasExecuting = isExecuting();
    DPAbstract::cancel();
    if (wasExecuting)
        if (auto transfers = ServiceRegistry::shared().fileTransferManager())
            transfers->cancelUploadFor(fileMID_);
}

}  // namespace quorvia
