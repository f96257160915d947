#pragma once

#include "CoreLib/FileTransferManager/FTMAbstract.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace quorvia {

struct Notification;
class FTMUploadOperation;
class OperationQueue;

// Sends files to the service on "FTM-UploadQueue" (five at a time), routes the upload tasks'
// callbacks to their operations and turns sent bytes into progress notifications. Uploads
// answered 401 wait here until the tenant's token has been refreshed. Main thread only.
class FTMUpload : public FTMAbstract, public std::enable_shared_from_this<FTMUpload> {
public:
    FTMUpload(ServiceRegistry& registry, std::shared_ptr<HttpSession> session);
    ~FTMUpload() override;

    // Lets the ledger follow the upload notifications and observes the token refresh.
    void setup();
    void tearDown() override;

    // `file` may be null (its record vanished): the operation then ends at its start.
    void upload(const std::shared_ptr<DBFile>& file);
    void cancelUploadFor(const ObjectID& fileMID);
    // While an upload is sending: one waiting for its next attempt keeps its record, marked.
    bool inProgress() const;
    // Marks the records of `operation` as waiting for its next attempt, or sending again.
    void setWaiting(const FTMUploadOperation& operation, bool waiting);
    std::size_t transfersCount() const override;
    OperationQueue& uploadOperations();

    // Made suspended, its callbacks routed to `operation`.
    HttpTaskPtr makeTask(HttpRequest request);
    void registerTask(const HttpTaskPtr& task, std::shared_ptr<TransferRecord> record,
                      const std::shared_ptr<FTMUploadOperation>& operation);
    // Removes the task's record and operation.
    void clearUploadDataForTask(std::uint64_t taskIdentifier);
    std::shared_ptr<TransferRecord> recordFor(std::uint64_t taskIdentifier) const;

    // An upload answered 401 with the tenant's current token waits for the refresh.
    void park(const std::shared_ptr<FTMUploadOperation>& operation);
    void unpark(const FTMUploadOperation& operation);
    std::size_t parkedCount(const std::string& tenantID) const;
    void didRefreshToken(const Notification& notification);
    void didFailToRefreshToken(const Notification& notification);

private:
    void didSendBodyData(const HttpTaskPtr& task, int64_t sent, int64_t expected);
    void didCompleteUploadTask(const HttpTaskPtr& task, const std::string& responseData, const std::optional<Error>& error);
    // The notified tenant's parked uploads, no longer parked.
    std::set<std::shared_ptr<FTMUploadOperation>> takeParked(const Notification& notification);

    std::map<std::uint64_t, std::shared_ptr<FTMUploadOperation>> operations_;
    std::map<std::string, std::set<std::shared_ptr<FTMUploadOperation>>> parked_;
    std::unique_ptr<OperationQueue> uploadOperations_;
};

}  // namespace quorvia
