/*
 * Fetches the content of one document for a repair. main() looks the document up in the store's
 * context to get its name and address, then moves to the main queue, where startTask() registers
 * for the task notifications and starts the transfer. The operation ends when a completion
 * notification carries its own task number, so a transfer that fails also ends it. The public
 * fields, such as session, delegate and moc, have to be filled in before the operation is queued.
 */
#include "CoreLib/Reindex/ReindexDocumentDownloadOperation.h"

#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/Progress.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DocumentDao.h"
#include "CoreLib/Reindex/ReindexUrlSessionDelegate.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

namespace {

uint64_t taskOf(const Notification& notification)
{
    return static_cast<uint64_t>(integerValue(notification.userInfo, "taskId").value_or(0));
}

// A notification without the flag counts as not stored, so it adds no progress.
bool storedIn(const Notification& notification)
{
    return boolValue(notification.userInfo, "stored").value_or(false);
}

}  // namespace

ReindexDocumentDownloadOperation::ReindexDocumentDownloadOperation(ServiceRegistry& registry, std::string documentID)
    : registry_(registry), documentID_(std::move(documentID))
{
}

// The observers capture a plain this, so they have to be gone before the object is.
ReindexDocumentDownloadOperation::~ReindexDocumentDownloadOperation()
{
    registry_.notificationCenter().removeObserver(this);
}

void ReindexDocumentDownloadOperation::main()
{
    std::string name;
    std::string url;
    const std::string base = registry_.configuration()->baseURL();
    moc->performAndWait([&] {
        if (auto document = DocumentDao(moc).findByID(documentID_)) {
            name = document->name();
            url = base + document->downloadVersionURL();
        }
    });
    if (update)
        update(L("repair.downloading.document", "Preferences"), {name.empty() ? documentID_ : name});
    // With no record there is no task whose end could finish the operation, so it finishes here;
    // otherwise the one-wide queue would wait on it.
    if (url.empty()) {
        done();
        return;
    }
    // The queued block holds only a weak reference: if the operation is gone by then, no transfer
    // starts.
    std::weak_ptr<Operation> weak = weak_from_this();
    mainQueue().async([weak, url] {
        if (auto self = std::static_pointer_cast<ReindexDocumentDownloadOperation>(weak.lock()))
            self->startTask(url);
    });
}

void ReindexDocumentDownloadOperation::startTask(const std::string& url)
{
    auto& center = registry_.notificationCenter();
    center.removeObserver(this);
    center.addObserver(this, kReindexTaskDidFinishDownloadingNotification, [this](const Notification& notification) {
        if (taskOf(notification) == taskIdentifier() && storedIn(notification) && progress)
            progress->singleUnitCompleted();
    });
    center.addObserver(this, kReindexTaskDidCompleteNotification, [this](const Notification& notification) {
        // The notification names its task by number, so one for another task is ignored.
        if (taskOf(notification) != taskIdentifier())
            return;
        registry_.notificationCenter().removeObserver(this);
        done();
    });

    HttpRequest request;
    request.url = url;
    request.headers["Accept"] = "*/*";
    request.headers["Authorization"] = authHeader;
    request.headers["User-Agent"] = registry_.context()->userAgent();
    HttpTransferCallbacks callbacks;
    // The callbacks hold the delegate through this copy and do not refer to the operation.
    auto sessionDelegate = delegate;
    callbacks.didFinishDownloading = [sessionDelegate](const HttpTaskPtr& task, const std::string& location) {
        sessionDelegate->didFinishDownloading(task, location);
    };
    callbacks.didComplete = [sessionDelegate](const HttpTaskPtr& task, const std::string&, const std::optional<Error>&) {
        sessionDelegate->didComplete(task);
    };
    auto task = session->downloadTask(std::move(request), temporaryFolder, std::move(callbacks));
    // The number is stored before resume(), since both observers compare against it.
    taskIdentifier_ = task->taskIdentifier();
    // The task's entry is in place before any call of the session's delegate for it.
    delegate->addTask(task->taskIdentifier(), documentID_);
    task->resume();
}

}  // namespace quorvia
