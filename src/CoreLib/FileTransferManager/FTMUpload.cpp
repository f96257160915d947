/*
 * Queues uploads as operations and routes the events of their network tasks back to them. Two maps
 * keyed by task identifier, one of records and one of operations, connect a session callback to
 * its upload; registerTask fills both and clearUploadDataForTask empties both. Progress is
 * announced from here, while completion is passed to the operation. Operations parked under their
 * tenant are retried when its token has been refreshed and stay parked when the refresh fails.
 */
#include "CoreLib/FileTransferManager/FTMUpload.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/TokenRefreshObserver.h"
#include "CoreLib/FileTransferManager/FTMLedger.h"
#include "CoreLib/FileTransferManager/FTMUploadOperation.h"
#include "CoreLib/Persistence/DBFile.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/OperationQueue.h"

#include <algorithm>

namespace quorvia {

FTMUpload::FTMUpload(ServiceRegistry& registry, std::shared_ptr<HttpSession> session)
    : FTMAbstract(registry, std::move(session))
{
}

FTMUpload::~FTMUpload()
{
    registry_.notificationCenter().removeObserver(this);
}

// Has to run once a shared pointer owns the object: within the constructor weak_from_this would
// still be empty, and the token observer would have nothing to reach.
void FTMUpload::setup()
{
    ledger().observeUploadEvents();
    observeTokenRefresh(registry_.notificationCenter(), this, weak_from_this());
}

void FTMUpload::tearDown()
{
    registry_.notificationCenter().removeObserver(this);
}

// The queue is made on first use, and its limit is the number of uploads that may run at once.
OperationQueue& FTMUpload::uploadOperations()
{
    if (!uploadOperations_)
        uploadOperations_ = std::make_unique<OperationQueue>("FTM-UploadQueue", kMaxSimultaneousDocumentUploads);
    return *uploadOperations_;
}

// A registered transfer that is only waiting for its next attempt does not count. With two
// records, one waiting and one not, the answer is true; with both waiting, or none registered, it
// is false.
bool FTMUpload::inProgress() const
{
    return std::any_of(transfers_.begin(), transfers_.end(), [](const auto& entry) { return !entry.second->waitingForAttempt; });
}

// The maps are keyed by task, so the operation is looked for by address. An operation without a
// registered task is left as it is, since there is no record to mark.
void FTMUpload::setWaiting(const FTMUploadOperation& operation, bool waiting)
{
    for (const auto& [identifier, each] : operations_)
        if (each.get() == &operation)
            if (auto record = recordFor(identifier))
                record->waitingForAttempt = waiting;
}

std::size_t FTMUpload::transfersCount() const
{
    // Asking for the count does not create the queue. Operations still waiting for their turn are
    // included along with the running ones.
    return uploadOperations_ ? uploadOperations_->operationCount() : 0;
}

void FTMUpload::upload(const std::shared_ptr<DBFile>& file)
{
    QV_LOG_INFO(kLogContextFileTransfer, "Upload for {} scheduled.", X(file ? file->filename() : std::string()));
    uploadOperations().addOperation(std::make_shared<FTMUploadOperation>(file, weak_from_this(), registry_));
}

// The loop goes on after a match, so every queued upload of the file is cancelled, not just the
// first. One without a task has no progress to mark and is cancelled directly.
void FTMUpload::cancelUploadFor(const ObjectID& fileMID)
{
    for (const auto& queued : uploadOperations().operations()) {
        auto operation = std::dynamic_pointer_cast<FTMUploadOperation>(queued);
        if (!operation || operation->fileMID() != fileMID)
            continue;
        if (auto task = operation->task()) {
            if (auto record = recordFor(task->taskIdentifier())) {
                // Marked before the operation is cancelled, so that whatever the cancellation sets
                // off already finds the progress flagged.
                for (auto& progress : record->progress)
                    progress.cancelled = true;
            }
        }
        operation->cancel();
    }
}

HttpTaskPtr FTMUpload::makeTask(HttpRequest request)
{
    request.headers[kHTTPUserAgentKey] = userAgent();
    // The callbacks hold the manager weakly: the session's tasks do not keep it alive, and an
    // event that arrives after it is gone is dropped.
    std::weak_ptr<FTMUpload> weak = weak_from_this();
    HttpTransferCallbacks callbacks;
    callbacks.didSendBodyData = [weak](const HttpTaskPtr& task, int64_t, int64_t sent, int64_t expected) {
        if (auto self = weak.lock())
            self->didSendBodyData(task, sent, expected);
    };
    callbacks.didComplete = [weak](const HttpTaskPtr& task, const std::string& body, const std::optional<Error>& error) {
        if (auto self = weak.lock())
            self->didCompleteUploadTask(task, body, error);
    };
    return session_->uploadTask(std::move(request), std::move(callbacks));
}

// Both maps are filled together, because progress needs the record and completion needs the
// operation. The task is stored in the record first, since the move leaves the pointer empty.
void FTMUpload::registerTask(const HttpTaskPtr& task, std::shared_ptr<TransferRecord> record,
                             const std::shared_ptr<FTMUploadOperation>& operation)
{
    record->task = task;
    transfers_[task->taskIdentifier()] = std::move(record);
    operations_[task->taskIdentifier()] = operation;
}

// After this, a late progress event for the task is only logged and a late completion is ignored.
void FTMUpload::clearUploadDataForTask(std::uint64_t taskIdentifier)
{
    transfers_.erase(taskIdentifier);
    operations_.erase(taskIdentifier);
}

std::shared_ptr<TransferRecord> FTMUpload::recordFor(std::uint64_t taskIdentifier) const
{
    auto found = transfers_.find(taskIdentifier);
    return found == transfers_.end() ? nullptr : found->second;
}

void FTMUpload::didSendBodyData(const HttpTaskPtr& task, int64_t sent, int64_t expected)
{
    auto record = recordFor(task->taskIdentifier());
    if (!record) {
        QV_LOG_ERROR(kLogContextFileTransfer, "Unexpected: no transferData for upload: {}", task->description());
        return;
    }
    record->setProgress(sent, expected);
    // The fraction is computed in floating point, as integer division would give 0 until the end:
    // 512 of 2048 bytes gives 0.25.
    const float fraction = static_cast<float>(sent) / static_cast<float>(expected);
    UserInfo info{{kUserInfoTenantID, record->tenantID}, {"filename", record->filename},
                  {"progress", static_cast<double>(fraction)}, {"upload", std::string("1")}};
    // The file's identifier is optional in the record, so the key is left out when there is none.
    if (record->fileMID)
        info["fileMID"] = *record->fileMID;
    registry_.notificationCenter().post(kFtmTransferProgressNotification, std::move(info));
}

void FTMUpload::didCompleteUploadTask(const HttpTaskPtr& task, const std::string& responseData,
                                      const std::optional<Error>& error)
{
    auto found = operations_.find(task->taskIdentifier());
    if (found == operations_.end())
        return;
    // A copy of the shared pointer, not a reference into the map: handling the completion may
    // erase the entry, and the operation has to outlive its own call.
    auto operation = found->second;
    operation->didCompleteUploadTask(task, responseData, error);
}

// A set per tenant, so parking the same operation twice keeps a single entry.
void FTMUpload::park(const std::shared_ptr<FTMUploadOperation>& operation)
{
    parked_[operation->tenantID()].insert(operation);
}

void FTMUpload::unpark(const FTMUploadOperation& operation)
{
    auto found = parked_.find(operation.tenantID());
    if (found == parked_.end())
        return;
    // The tenant's set may stay behind empty, which parkedCount reports as 0 just like a missing
    // one.
    std::erase_if(found->second, [&](const auto& each) { return each.get() == &operation; });
}

std::size_t FTMUpload::parkedCount(const std::string& tenantID) const
{
    auto found = parked_.find(tenantID);
    return found == parked_.end() ? 0 : found->second.size();
}

// The whole set is taken out and its entry erased before anything is retried. An operation that
// parks again during its retry lands in a new set, so the loop over the taken ones is not
// disturbed and the operation waits for the next refresh.
std::set<std::shared_ptr<FTMUploadOperation>> FTMUpload::takeParked(const Notification& notification)
{
    const std::string tenantID = stringValue(notification.userInfo, kUserInfoTenantID).value_or("");
    auto found = parked_.find(tenantID);
    if (found == parked_.end())
        return {};
    auto operations = std::move(found->second);
    parked_.erase(found);
    return operations;
}

void FTMUpload::didRefreshToken(const Notification& notification)
{
    for (const auto& operation : takeParked(notification))
        operation->retryAfterRefresh();
}

// A refused refresh loses nothing: the tenant's uploads stay parked, with their content on the
// drive, until a new sign-in renews its tokens (announced as a successful refresh).
void FTMUpload::didFailToRefreshToken(const Notification& notification)
{
    const std::string tenantID = stringValue(notification.userInfo, kUserInfoTenantID).value_or("");
    // The operations are only counted here, not taken, so a later refresh still finds them. With
    // none parked, nothing is logged.
    if (const std::size_t waiting = parkedCount(tenantID))
        QV_LOG_WARN(kLogContextFileTransfer, "{} upload(s) wait for a new sign-in.", waiting);
}

}  // namespace quorvia
