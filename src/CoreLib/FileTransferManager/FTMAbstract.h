#pragma once

#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "Platform/Error.h"
#include "Platform/Http/HttpTask.h"
#include "Platform/ObjectID.h"
#include "Platform/Value.h"

#include <cstdint>
#include <map>
#include <memory>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DAOTenant;
class DBDocument;
class DBFile;
class SyncStatusManager;
class FTMLedger;
class HttpSession;
class Operation;
class ServiceRegistry;

// The progress of one transfer as shown on one drive file. Kept inside the transfer on Linux:
// it feeds the progress notifications and the ledger, nothing is published to the desktop.
struct FTMFileProgress {
    std::string path;  // the drive file's full path
    int64_t totalUnitCount = 0;
    int64_t completedUnitCount = 0;
    bool cancelled = false;
};

// What a transfer manager keeps per running task. When a retry replaces the task, the record
// moves to the new task's identifier.
struct TransferRecord {
    std::string tenantID;
    std::string filename;
    std::vector<FTMFileProgress> progress;
    HttpTaskPtr task;
    // Downloads.
    std::string documentID;
    std::optional<ObjectID> documentMID;
    // Held for the transfer's life: its later steps find it without a lookup while it is still
    // the mirror's record.
    std::shared_ptr<DBDocument> document;
    int attempt = 1;
    std::int64_t version = 0;   // the version the request asks for
    std::filesystem::path versionFolder;  // where the body goes; made while it travels
    std::optional<Error> storeError;  // a successful body that could not be put in place
    std::string bodyMD5;              // digest of the body put in place, taken as it arrived
    // Its body goes into place on the folder queue; the download's end waits for it there.
    bool placing = false;
    std::function<void()> afterPlacing;
    // Why it waits for its next attempt, since when (seconds since the epoch); empty while it
    // has not failed.
    std::string waitReason;
    double waitSince = 0;
    // Uploads.
    std::optional<ObjectID> fileMID;
    // The upload waits for its next attempt: it is not sending (the timeline is not held back).
    bool waitingForAttempt = false;

    // "documentID", "documentMID", "tenantID", "filename", "attempt" (downloads) or "tenantID",
    // "fileMID", "filename" (uploads).
    UserInfo downloadUserInfo() const;
    UserInfo uploadUserInfo() const;
    void setProgress(int64_t completed, int64_t total);
    void unpublishProgress() { progress.clear(); }
};

// The common base of the download and upload managers: running transfers by task, the ledger,
// the test of network errors worth retrying and the per-file progress. Main thread only.
class FTMAbstract {
public:
    FTMAbstract(ServiceRegistry& registry, std::shared_ptr<HttpSession> session);
    virtual ~FTMAbstract();
    FTMAbstract(const FTMAbstract&) = delete;
    FTMAbstract& operator=(const FTMAbstract&) = delete;

    // One of 9, 57, 102, -1001, -1003, -1004, -1005, -1006, -1009 and -20005, whatever the domain.
    static bool networkErrorWorthRetrying(long code);
    // One progress per drive file of the document (or of the file's document, or the file alone);
    // a download adds one for each file's name without its cloud extension.
    std::vector<FTMFileProgress> createProgressesFor(const std::shared_ptr<DBDocument>& document,
                                                    const std::shared_ptr<DBFile>& file, bool download) const;
    // A download's, from the document's files as its start read them.
    static std::vector<FTMFileProgress> createDownloadProgresses(const DBDocument& document,
                                                                 const std::vector<std::shared_ptr<DBFile>>& files);

    virtual void tearDown() {}
    virtual std::size_t transfersCount() const { return 0; }

    std::map<std::uint64_t, std::shared_ptr<TransferRecord>>& transfers() { return transfers_; }
    FTMLedger& ledger();
    std::shared_ptr<HttpSession> session() const { return session_; }

protected:
    // The tenant's data-access objects, its "Bearer" header and its sync registry, or nothing
    // for a tenant no longer in the table.
    std::shared_ptr<DAOTenant> daoFor(const std::string& tenantID) const;
    std::string authHeaderFor(const std::string& tenantID) const;
    std::shared_ptr<SyncStatusManager> statusManagerFor(const std::string& tenantID) const;
    // What a transfer's status change does to the tenant's drive, registry and desktop.
    SyncStatusEffects statusEffectsFor(const std::string& tenantID) const;
    std::string userAgent() const;

    ServiceRegistry& registry_;
    std::shared_ptr<HttpSession> session_;
    std::map<std::uint64_t, std::shared_ptr<TransferRecord>> transfers_;
    std::unique_ptr<FTMLedger> ledger_;
};

}  // namespace quorvia
