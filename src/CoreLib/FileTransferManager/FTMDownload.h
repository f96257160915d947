#pragma once

#include "CoreLib/FileTransferManager/FTMAbstract.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvia {

class FTMDownloadOperation;
struct Notification;
class OperationQueue;
class SerialQueue;

// Brings one version of a document's content into the local content cache: at once, or queued
// on "FTM-DownloadQueue" (five at a time). Retries answers 408, 429 and 5xx and network errors
// for as long as the document is wanted, parks
// downloads answered 401 until the tenant's token has been refreshed, moves the body into
// place, removes older versions and updates the mirror. Main thread only.
class FTMDownload : public FTMAbstract, public std::enable_shared_from_this<FTMDownload> {
public:
    // Delays of the retries (seconds); the network one doubles with every attempt.
    static constexpr double kInternalErrorRetryDelay = 5.0;
    static constexpr double kNetworkErrorRetryDelay = 0.5;
    // Attempts a download makes when every one ends in a network error.
    static constexpr int kMaxNetworkAttempts = 5;
    // "The download of a.txt is waiting: the service met an error since 10:42."
    static std::string downloadWaitingInWords(const std::string& name, const std::string& reason);

    FTMDownload(ServiceRegistry& registry, std::shared_ptr<HttpSession> session);
    ~FTMDownload() override;

    // Observes the token refresh; called once after construction.
    void setup();
    void tearDown() override;

    void downloadUsingOperationQueue(const std::shared_ptr<DBDocument>& document);
    void downloadUsingOperationQueue(const std::shared_ptr<DBDocument>& document,
                                     const std::vector<std::shared_ptr<DBFile>>& files);
    // False when the document was skipped. `files` are the document's, read in this turn.
    bool download(const std::shared_ptr<DBDocument>& document);
    bool download(const std::shared_ptr<DBDocument>& document, const std::vector<std::shared_ptr<DBFile>>& files);
    bool shouldSkipDownloadFor(const std::shared_ptr<DBDocument>& document);
    bool shouldSkipDownloadFor(const std::shared_ptr<DBDocument>& document,
                               const std::vector<std::shared_ptr<DBFile>>& files);
    void cancelDownloadFor(const std::shared_ptr<DBDocument>& document);
    void cancelDownloadsForUnsyncedNodes();

    OperationQueue& downloadOperations();
    // Queued downloads, those still waiting for an operation among them.
    std::size_t transfersCount() const override;
    // Hands waiting downloads to the queue while it has room; called when a queued one ends.
    void feedDownloadOperations();
    // Records parked until the tenant's token is refreshed.
    std::size_t parkedCount(const std::string& tenantID) const;

    // The queued operation downloading the document: its slot is given back as soon as the body
    // is in place and the mirror saved, while the announcement still waits behind the drive.
    void holdSlotFor(const std::string& documentID, const std::shared_ptr<FTMDownloadOperation>& operation);
    void forgetSlotFor(const std::string& documentID, const FTMDownloadOperation* operation);

    // A download skipped because one of the document's files was busy (a move, a rename, an
    // upload, another download of it...) is owed: it is asked again once none of them is.
    void noteOwed(const DBDocument& document);
    bool isOwed(const std::string& tenantID, const std::string& documentID) const;

    void didRefreshToken(const Notification& notification);
    void didFailToRefreshToken(const Notification& notification);

private:
    HttpTaskPtr makeTask(HttpRequest request);
    void didWriteData(const HttpTaskPtr& task, int64_t written, int64_t expected);
    void didFinishDownloading(const HttpTaskPtr& task, const std::string& location);
    // What follows a body's move into place: the digest kept, older versions removed, or the
    // failure kept for the download's end.
    void didPlaceBody(TransferRecord& record, const std::filesystem::path& destination, const std::error_code& error,
                      const std::string& arrivedDigest);
    void didCompleteDownloadTask(const HttpTaskPtr& task, const std::optional<Error>& error);
    void finishSuccessfulDownload(const HttpTaskPtr& task);
    void deletePreviousVersionsFor(const std::shared_ptr<DBDocument>& document, std::int64_t keptVersion);
    void handleRestFailureFor(const HttpTaskPtr& task, long statusCode);
    void handleInternalServerErrorFor(const HttpTaskPtr& task);
    void handleDownloadErrorFor(const HttpTaskPtr& task, const Error& error);
    void finishFailedDownloadFor(const std::shared_ptr<DBDocument>& document, std::uint64_t taskIdentifier,
                                 const Error& error);
    // Waits `delay` (the network's return ends it sooner, unless the service asked for it)
    // without holding a slot of the queue, then tries again.
    void retryDownloadFor(const HttpTaskPtr& task, double delay, const std::optional<Error>& error,
                          const std::string& tenantID, bool askedByService = false);
    // Tells the ledger whether the download waits, and why.
    void postWaitState(const TransferRecord& record, const std::string& state);
    void reloadFinderSyncStatusWith(const std::string& tenantID, const std::string& documentID);
    using LateRefreshes = std::vector<std::pair<std::string, std::string>>;
    void refreshBadgesOf(const std::shared_ptr<const LateRefreshes>& batch, std::size_t from);
    void addTaskToRetryQueueWith(const std::shared_ptr<TransferRecord>& record, const std::string& tenantID);
    void fireUnauthorizedNotificationFor(const HttpTaskPtr& task, const std::string& location);
    bool accessTokenMatchesFor(const HttpTaskPtr& task, const std::string& tenantID);
    std::shared_ptr<DBDocument> findDocument(const TransferRecord& record);
    void postFinished(UserInfo userInfo);

    void documentNoLongerBusy(const Notification& notification);
    void fetchOwed(const std::string& tenantID, const std::string& documentID);

    void releaseSlotsFor(const std::string& documentID);
    // Content folders are made and old versions removed here, in order, off the main thread.
    SerialQueue& fileQueue();
    void forgetEmptyFolderOf(const TransferRecord& record);

    std::map<std::string, std::set<std::shared_ptr<TransferRecord>>> requestsToRetry_;
    std::multimap<std::string, std::weak_ptr<FTMDownloadOperation>> slotHolders_;
    std::unique_ptr<OperationQueue> downloadOperations_;
    std::unique_ptr<SerialQueue> fileQueue_;
    // Documents finished close together share the timers of their late badge refreshes.
    std::shared_ptr<LateRefreshes> lateRefreshes_;
    double lateRefreshesSince_ = 0;
    // Queued downloads not yet handed to the operation queue, in the order they were queued:
    // a whole tenant's list waits here as identifiers, not as operations.
    struct WaitingDownload {
        std::string documentID;
        std::uint32_t tenant;  // index into waitingTenants_
    };
    std::deque<WaitingDownload> waiting_;
    std::vector<std::string> waitingTenants_;
    std::size_t waitedSinceDrained_ = 0;
    std::string temporaryFolder_;
    // (tenant, document) of the downloads owed; in memory only: a start asks again for what
    // was left unfetched.
    std::set<std::pair<std::string, std::string>> owed_;
};

}  // namespace quorvia
