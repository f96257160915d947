/*
 * Runs one queued download on the main thread: it looks the document up by identifier, decides
 * whether there is still anything to fetch, and hands the work to the download manager. The
 * operation then stays unfinished, which is how it keeps its slot, until a finish notification for
 * its document or a call to transferEnded ends it. Each of those ends, and each early exit once
 * started, goes through finish, which frees the slot before asking the manager for more work.
 */
#include "CoreLib/FileTransferManager/FTMDownloadOperation.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/FileTransferManager/FTMDownload.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

namespace quorvia {

FTMDownloadOperation::FTMDownloadOperation(std::string documentID, const std::string& tenantID,
                                           std::weak_ptr<FTMDownload> manager, ServiceRegistry& registry)
    : documentID_(std::move(documentID)), manager_(std::move(manager)), registry_(registry)
{
    setTenantID(tenantID);
}

FTMDownloadOperation::~FTMDownloadOperation()
{
    registry_.notificationCenter().removeObserver(this);
}

// done() is called even when the operation never ran, so the queue can let go of it. No observer
// was added and no slot was registered on this path, so finish is not needed.
void FTMDownloadOperation::start()
{
    if (!started()) {
        done();
        // Cancelled before its turn: the waiting downloads are fed on main.
        mainQueue().async([manager = manager_] {
            if (auto self = manager.lock())
                self->feedDownloadOperations();
        });
        return;
    }
    startOnMain();
}

void FTMDownloadOperation::startOnMain()
{
    // The observer holds only a weak reference, so the notification center does not keep the
    // operation alive.
    std::weak_ptr<FTMDownloadOperation> weak = std::static_pointer_cast<FTMDownloadOperation>(shared_from_this());
    auto& center = registry_.notificationCenter();
    // The observer is in place before download is called, so an end announced from within that
    // call is not missed. Removing first keeps it to one observer.
    center.removeObserver(this, kFtmDocumentDownloadFinishedNotification);
    center.addObserver(this, kFtmDocumentDownloadFinishedNotification, [weak](const Notification& notification) {
        if (auto self = weak.lock())
            self->didFinishDocumentDownload(notification);
    });
    auto tenant = TenantManager::forTenant(tenantID(), registry_);
    auto dao = tenant ? tenant->dao() : nullptr;
    auto document = dao ? dao->document().findByID(documentID_) : nullptr;
    if (!document) {
        finish();
        return;
    }
    // Read once for every step of the start.
    const auto files = document->files();
    auto manager = manager_.lock();
    // A document in conflict skips this check and goes on to download, even when its current
    // version is already here.
    if (!document->hasConflict() && (DBDocument::syncInProgress(files) || document->isCurrentVersionDownloaded())) {
        QV_LOG_INFO(kLogContextFileTransfer,
                    "Download operation: aborting because relevant download is already handled for {}",
                    X(document->name()));
        // Only a busy document is owed another try. If its current version has been downloaded,
        // nothing is left to fetch.
        if (manager && !document->isCurrentVersionDownloaded())
            manager->noteOwed(*document);
        finish();
        return;
    }
    if (!manager || !manager->download(document, files)) {
        finish();
        return;
    }
    manager->holdSlotFor(documentID_, std::static_pointer_cast<FTMDownloadOperation>(shared_from_this()));
}

void FTMDownloadOperation::didFinishDocumentDownload(const Notification& notification)
{
    // The notification is posted for other documents too, so the identifier decides whether this
    // operation is meant.
    if (stringValue(notification.userInfo, kUserInfoDocumentID).value_or("") == documentID_)
        finish();
}

void FTMDownloadOperation::transferEnded() { finish(); }

// The order matters: done() comes before the feeding, so the manager finds the freed place when it
// looks for room. With the observer removed first, a finish notification that follows
// transferEnded does not end the operation again.
void FTMDownloadOperation::finish()
{
    registry_.notificationCenter().removeObserver(this);
    auto manager = manager_.lock();
    if (manager)
        manager->forgetSlotFor(documentID_, this);
    done();
    if (manager)
        manager->feedDownloadOperations();
}

}  // namespace quorvia
