#include "CoreLib/FileTransferManager/FTMDownload.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/TokenRefreshObserver.h"
#include "CoreLib/DataProvider/Root/DPAbstract.h"
#include "CoreLib/DataProvider/Root/AttemptWait.h"
#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "CoreLib/FileTransferManager/FTMDownloadOperation.h"
#include "CoreLib/FileTransferManager/FTMLedger.h"
#include "CoreLib/Persistence/ContextStoreAdditions.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/MirrorTypes.h"
#include "Platform/Digest.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/MemoryTrim.h"
#include "Platform/NotificationCenter.h"
#include "Platform/OperationQueue.h"
#include "Platform/SerialQueue.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/xattr.h>

namespace quorvia {

namespace {

namespace fs = std::filesystem;

// A 401 body is a short text; nothing more of it is read.
constexpr std::size_t kMaxUnauthorizedBodyBytes = 64 * 1024;

long statusOf(const HttpTaskPtr& task)
{
    auto response = task ? task->response() : std::nullopt;
    return response ? response->statusCode : 0;
}

bool successful(long status) { return status >= 200 && status <= 299; }

std::string asASCII(const std::string& bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes)
        text += static_cast<unsigned char>(c) < 0x80 ? c : '?';
    return text;
}

// Finished downloads this close together share the timers of their late badge refreshes.
constexpr double kLateRefreshWindow = 0.1;
// The documents of such a burst refreshed in one turn.
constexpr std::size_t kLateRefreshSlice = 8;

// The digest a body arrived with travels on the body itself: a kill between putting it in place
// and the save that records its version leaves the next start a body whose digest it can read.
constexpr const char* kArrivedDigestAttribute = "user.quorvia.arrivedDigest";

void tagArrivedDigest(const fs::path& body, const std::string& digest)
{
    if (!digest.empty() && ::setxattr(body.c_str(), kArrivedDigestAttribute, digest.data(), digest.size(), 0) != 0)
        QV_LOG_WARN(kLogContextFileTransfer, "Could not keep the digest beside a downloaded body: {}", std::strerror(errno));
}

std::optional<std::string> arrivedDigestOf(const fs::path& body)
{
    char digest[129];
    const ssize_t length = ::getxattr(body.c_str(), kArrivedDigestAttribute, digest, sizeof(digest) - 1);
    if (length <= 0)
        return std::nullopt;
    return std::string(digest, static_cast<std::size_t>(length));
}

// Content found in place is the version the record names. The base moves with it, to the digest
// the body arrived with, or without one to the version alone: never a newer version beside an
// older digest, which would take the service's copy of these very bytes for someone else's.
void takeContentInPlace(DBDocument& document, std::int64_t version, const fs::path& body)
{
    document.setDiskVersion(version);
    // A base already at or past this version (the user's own later upload) stays.
    if (document.hasConflict() || document.baseVersion().value_or(0) >= version)
        return;
    document.setBase(version, arrivedDigestOf(body));
}

// Moves a body into place without replacing a file already there; ENOENT when its folder is
// not there.
std::error_code moveBody(const fs::path& body, const fs::path& destination)
{
    if (::renameat2(AT_FDCWD, body.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL)
        return {errno, std::generic_category()};
    // A file system without the flag: look first, then move.
    std::error_code error;
    if (fs::exists(destination, error))
        return std::make_error_code(std::errc::file_exists);
    fs::rename(body, destination, error);
    return error;
}

// The same, making the folder when it is not there. On the folder queue only: a removal of
// older versions waiting there would take a folder made elsewhere with it.
std::error_code moveBodyMakingFolder(const fs::path& body, const fs::path& destination)
{
    auto error = moveBody(body, destination);
    if (error != std::errc::no_such_file_or_directory)
        return error;
    fs::create_directories(destination.parent_path(), error);
    return error ? error : moveBody(body, destination);
}

// The record a step held, while it is still the mirror's record of that document; otherwise the
// one the mirror has now.
std::shared_ptr<DBDocument> currentDocument(DAOTenant& dao, const std::shared_ptr<DBDocument>& held,
                                            const std::string& documentID)
{
    if (held && !held->isDeleted() && !held->isInvalidated() && held->entityID() == documentID &&
        held->managedObjectContext() == dao.moc())
        return held;
    return dao.document().findByID(documentID);
}

Error makeStatusError(long status)
{
    return Error{kQVErrorDomain, status, "Received HTTP status code: " + std::to_string(status),
                 {{kHttpErrorResponseStatusKey, std::to_string(status)}}};
}

Error statusError(long status)
{
    const std::string info = "Received HTTP status code: " + std::to_string(status);
    return Error{kQVErrorDomain, status, info, {{"info", info}}};
}

}  // namespace

FTMDownload::FTMDownload(ServiceRegistry& registry, std::shared_ptr<HttpSession> session)
    : FTMAbstract(registry, std::move(session))
{
}

FTMDownload::~FTMDownload()
{
    registry_.notificationCenter().removeObserver(this);
}

void FTMDownload::setup()
{
    ledger().observeDownloadEvents();
    observeTokenRefresh(registry_.notificationCenter(), this, weak_from_this());
    std::weak_ptr<FTMDownload> weak = weak_from_this();
    registry_.notificationCenter().addObserver(this, kDocumentNoLongerBusyNotification, [weak](const Notification& notification) {
        if (auto self = weak.lock())
            self->documentNoLongerBusy(notification);
    });
}

void FTMDownload::tearDown()
{
    registry_.notificationCenter().removeObserver(this);
    owed_.clear();
}

void FTMDownload::noteOwed(const DBDocument& document)
{
    if (owed_.emplace(document.tenantID(), document.entityID()).second)
        QV_LOG_INFO(kLogContextFileTransfer, "Download of {} waits until the file is no longer busy.", X(document.name()));
}

bool FTMDownload::isOwed(const std::string& tenantID, const std::string& documentID) const
{
    return owed_.contains({tenantID, documentID});
}

void FTMDownload::documentNoLongerBusy(const Notification& notification)
{
    auto tenantID = stringValue(notification.userInfo, kUserInfoTenantID).value_or("");
    auto documentID = stringValue(notification.userInfo, kUserInfoDocumentID).value_or("");
    if (!isOwed(tenantID, documentID))
        return;
    // A turn later: whatever ended the busy state (a command's answer, a download's end) has
    // then recorded all it brought, the version the download would fetch among it.
    std::weak_ptr<FTMDownload> weak = weak_from_this();
    mainQueue().async([weak, tenantID = std::move(tenantID), documentID = std::move(documentID)] {
        if (auto self = weak.lock())
            self->fetchOwed(tenantID, documentID);
    });
}

void FTMDownload::fetchOwed(const std::string& tenantID, const std::string& documentID)
{
    if (!isOwed(tenantID, documentID))
        return;
    auto dao = daoFor(tenantID);
    auto document = dao ? dao->document().findByID(documentID) : nullptr;
    if (document && document->syncInProgress())
        return;  // busy again: the next end of it asks
    owed_.erase({tenantID, documentID});
    // A conflict fetches its other side itself; the download's own checks leave unsent bytes
    // alone and skip a version already on disk.
    if (!document || document->hasConflict())
        return;
    QV_LOG_INFO(kLogContextFileTransfer, "Download of {} owed while it was busy, asked now.", X(document->name()));
    downloadUsingOperationQueue(document);
}

OperationQueue& FTMDownload::downloadOperations()
{
    if (!downloadOperations_)
        downloadOperations_ = std::make_unique<OperationQueue>("FTM-DownloadQueue", kMaxSimultaneousDocumentDownloads);
    return *downloadOperations_;
}

std::size_t FTMDownload::transfersCount() const
{
    // A download a placeholder's open starts at once runs outside the queue: counted by its
    // task. Queued ones that have not started their task yet are counted by their operation.
    const std::size_t queued = downloadOperations_ ? downloadOperations_->operationCount() : 0;
    return waiting_.size() + std::max(queued, transfers_.size());
}

std::size_t FTMDownload::parkedCount(const std::string& tenantID) const
{
    auto found = requestsToRetry_.find(tenantID);
    return found == requestsToRetry_.end() ? 0 : found->second.size();
}

void FTMDownload::downloadUsingOperationQueue(const std::shared_ptr<DBDocument>& document)
{
    if (document)
        downloadUsingOperationQueue(document, document->files());
}

void FTMDownload::downloadUsingOperationQueue(const std::shared_ptr<DBDocument>& document, const DBDocument::Files& files)
{
    assertMain();
    if (!document || shouldSkipDownloadFor(document, files))
        return;
    QV_LOG_INFO(kLogContextFileTransfer, "Download for {} scheduled.", X(document->name()));
    const std::string tenantID = document->tenantID();
    auto tenant = std::find(waitingTenants_.begin(), waitingTenants_.end(), tenantID);
    if (tenant == waitingTenants_.end())
        tenant = waitingTenants_.insert(tenant, tenantID);
    waiting_.push_back({document->entityID(), static_cast<std::uint32_t>(tenant - waitingTenants_.begin())});
    waitedSinceDrained_ = std::max(waitedSinceDrained_, waiting_.size());
    feedDownloadOperations();
    registry_.notificationCenter().post(kFtmDocumentDownloadOperationAddedNotification,
                                        {{kUserInfoDocumentID, document->entityID()}});
}

void FTMDownload::feedDownloadOperations()
{
    assertMain();
    // Five running and five ready: a finished one is followed at once, and the rest of a whole
    // tenant's list costs an identifier each instead of an operation each.
    constexpr std::size_t kHeld = 2 * kMaxSimultaneousDocumentDownloads;
    auto& queue = downloadOperations();
    // Downloads waiting for their next attempt hold no slot and take no place.
    std::size_t away = 0;
    if (!waiting_.empty() && queue.operationCount() >= kHeld)
        for (const auto& operation : queue.operations())
            away += operation->isOutOfSlot() ? 1 : 0;
    while (!waiting_.empty() && queue.operationCount() < kHeld + away) {
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        queue.addOperation(std::make_shared<FTMDownloadOperation>(std::move(next.documentID),
                                                                  waitingTenants_[next.tenant], weak_from_this(),
                                                                  registry_));
    }
    if (!waiting_.empty())
        return;
    waitingTenants_.clear();
    // The allocator keeps what a drained list of thousands freed unless asked to give it back.
    if (waitedSinceDrained_ >= 1000 && queue.operationCount() == 0)
        trimFreedMemorySoon();
    if (queue.operationCount() == 0)
        waitedSinceDrained_ = 0;
}

bool FTMDownload::shouldSkipDownloadFor(const std::shared_ptr<DBDocument>& document)
{
    return document->hasConflict() ? false : shouldSkipDownloadFor(document, document->files());
}

bool FTMDownload::shouldSkipDownloadFor(const std::shared_ptr<DBDocument>& document, const DBDocument::Files& files)
{
    if (document->hasConflict())
        return false;
    if (document->isCurrentVersionDownloaded()) {
        statusEffectsFor(document->tenantID()).documentTransferred(document, CurrentSyncStatusSynced, files);
        return true;
    }
    if (DBDocument::syncInProgress(files)) {
        noteOwed(*document);
        return true;
    }
    auto content = document->dataFileURL();
    std::error_code ignored;
    if (content && fs::exists(*content, ignored)) {
        // Put in place before a kill took the save that would have recorded it.
        takeContentInPlace(*document, document->version().value_or(0), *content);
        if (!files.empty() && files.front()->currentSyncStatus() == CurrentSyncStatusUnsynced) {
            statusEffectsFor(document->tenantID()).documentTransferred(document, CurrentSyncStatusSynced, files);
            if (auto dao = daoFor(document->tenantID()))
                dao->save();
        }
        return true;
    }
    return false;
}

bool FTMDownload::download(const std::shared_ptr<DBDocument>& document)
{
    return document ? download(document, document->files()) : false;
}

bool FTMDownload::download(const std::shared_ptr<DBDocument>& document, const DBDocument::Files& files)
{
    assertMain();
    if (!document)
        return false;
    if (shouldSkipDownloadFor(document, files)) {
        QV_LOG_INFO(kLogContextVFS, "FTMDownload: skipping download for {}", X(document->name()));
        return false;
    }
    if (!document->hasConflict() && ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(*document)) {
        // The local bytes are the user's: their upload, or the conflict it raises, comes first.
        QV_LOG_INFO(kLogContextFileTransfer, "Not downloading {}: its local content holds changes not yet sent.",
                    X(document->name()));
        return false;
    }
    const std::string tenantID = document->tenantID();
    auto dao = daoFor(tenantID);
    auto dataDirectory = registry_.context()->dataDirectoryURL();
    const auto contentFolder = document->dataDirectoryURL();
    if (!contentFolder || !dataDirectory) {
        // An identifier that cannot name a folder never reaches the disk.
        QV_LOG_ERROR(kLogContextFileTransfer, "Refusing download of {}: no local location for its content.",
                     X(document->entityID()));
        statusEffectsFor(document->tenantID()).documentTransferred(document, CurrentSyncStatusTransferFailed, files);
        if (dao)
            dao->save();
        postFinished({{kUserInfoDocumentID, document->entityID()}, {"documentMID", document->objectID()},
                      {kUserInfoTenantID, tenantID},
                      {kUserInfoError, Error{kQVErrorDomain, 1, "Document has no local content location.", {}}}});
        return false;
    }
    temporaryFolder_ = dataDirectory->string();

    {
        // A start turns a syncing record back into an unsynced one: this state may wait for
        // the save the downloads of this pass share.
        GatheredSaves gathered;
        statusEffectsFor(document->tenantID()).documentTransferred(document, CurrentSyncStatusSyncing, files);
        if (dao)
            dao->save();
    }

    HttpRequest request;
    request.url = registry_.configuration()->baseURL() + document->downloadVersionURL();
    request.headers["Accept"] = "*/*";
    request.headers[kHTTPAuthKey] = authHeaderFor(tenantID);

    auto record = std::make_shared<TransferRecord>();
    record->documentID = document->entityID();
    record->documentMID = document->objectID();
    record->document = document;
    record->tenantID = tenantID;
    record->filename = document->name();
    record->version = document->hasConflict() ? document->remoteConflictVersion().value_or(0)
                                              : document->version().value_or(0);
    record->versionFolder = *contentFolder / std::to_string(record->version);
    fileQueue().async([folder = record->versionFolder] {
        std::error_code ignored;
        fs::create_directories(folder, ignored);
    });
    record->progress = createDownloadProgresses(*document, files);
    record->task = makeTask(std::move(request));
    transfers_[record->task->taskIdentifier()] = record;

    if (document->hasConflict()) {
        QV_LOG_INFO(kLogContextFileTransfer, "Downloading conflicted {}, v({})",
                    X(document->remoteConflictFilename().value_or("")), record->version);
    } else {
        QV_LOG_INFO(kLogContextFileTransfer, "Downloading {}, v({})", X(document->name()), record->version);
    }
    registry_.notificationCenter().post(kFtmDocumentDownloadStartedNotification, record->downloadUserInfo());
    record->task->resume();
    return true;
}

HttpTaskPtr FTMDownload::makeTask(HttpRequest request)
{
    request.headers[kHTTPUserAgentKey] = userAgent();
    std::weak_ptr<FTMDownload> weak = weak_from_this();
    HttpTransferCallbacks callbacks;
    callbacks.didWriteData = [weak](const HttpTaskPtr& task, int64_t, int64_t written, int64_t expected) {
        if (auto self = weak.lock())
            self->didWriteData(task, written, expected);
    };
    callbacks.didFinishDownloading = [weak](const HttpTaskPtr& task, const std::string& location) {
        if (auto self = weak.lock())
            self->didFinishDownloading(task, location);
    };
    callbacks.didComplete = [weak](const HttpTaskPtr& task, const std::string&, const std::optional<Error>& error) {
        if (auto self = weak.lock())
            self->didCompleteDownloadTask(task, error);
    };
    return session_->downloadTask(std::move(request), temporaryFolder_, std::move(callbacks));
}

void FTMDownload::didWriteData(const HttpTaskPtr& task, int64_t written, int64_t expected)
{
    auto found = transfers_.find(task->taskIdentifier());
    if (found == transfers_.end()) {
        QV_LOG_ERROR(kLogContextFileTransfer, "Unexpected: no transferData for: {}", task->description());
        return;
    }
    auto& record = *found->second;
    record.setProgress(written, expected);
    const float fraction = static_cast<float>(written) / static_cast<float>(expected);
    UserInfo info{{kUserInfoTenantID, record.tenantID}, {"filename", record.filename},
                  {"progress", static_cast<double>(fraction)}, {"download", std::string("1")}};
    if (record.documentMID)
        info["documentMID"] = *record.documentMID;
    registry_.notificationCenter().post(kFtmTransferProgressNotification, std::move(info));
}

void FTMDownload::didFinishDownloading(const HttpTaskPtr& task, const std::string& location)
{
    auto found = transfers_.find(task->taskIdentifier());
    if (found == transfers_.end() || found->second->documentID.empty())
        return;
    auto record = found->second;
    const long status = statusOf(task);
    if (status == kHTTPUnauthorized) {
        if (accessTokenMatchesFor(task, record->tenantID)) {
            addTaskToRetryQueueWith(record, record->tenantID);
            fireUnauthorizedNotificationFor(task, location);
        }
        return;
    }
    if (!successful(status))
        return;
    auto document = findDocument(*record);
    auto folder = document ? document->dataDirectoryURL() : std::nullopt;
    if (!folder)
        return;
    // Kept under the version asked for, which the mirror records as the one on disk.
    const fs::path destination = *folder / std::to_string(record->version) / document->entityID();
    tagArrivedDigest(location, task->bodyMD5());
    const std::string arrivedDigest = task->bodyMD5();
    const std::error_code error = moveBody(location, destination);
    if (error != std::errc::no_such_file_or_directory) {
        didPlaceBody(*record, destination, error, arrivedDigest);
        return;
    }
    // The folder made for it is not there (yet, or any more). The body goes in on the folder
    // queue, behind a removal of older versions that may wait there and would take a folder
    // made now with it; the main thread does not wait for that queue: the download's end waits
    // for the body instead. Meanwhile it keeps a name of its own, which the transport leaves.
    const fs::path held = location + ".placing";
    std::error_code kept;
    fs::rename(location, held, kept);
    if (kept) {
        didPlaceBody(*record, destination, kept, arrivedDigest);
        return;
    }
    record->placing = true;
    std::weak_ptr<FTMDownload> weak = weak_from_this();
    fileQueue().async([weak, record, held, destination, arrivedDigest] {
        const std::error_code placed = moveBodyMakingFolder(held, destination);
        if (placed) {
            std::error_code ignored;
            fs::remove(held, ignored);
        }
        mainQueue().async([weak, record, destination, placed, arrivedDigest] {
            record->placing = false;
            auto self = weak.lock();
            if (!self)
                return;
            self->didPlaceBody(*record, destination, placed, arrivedDigest);
            if (auto then = std::exchange(record->afterPlacing, nullptr))
                then();
        });
    });
}

void FTMDownload::didPlaceBody(TransferRecord& record, const fs::path& destination, const std::error_code& error,
                               const std::string& arrivedDigest)
{
    if (error == std::errc::file_exists) {
        // That version is already in place: it stays, and the download still succeeds.
        QV_LOG_ERROR(kLogContextFileTransfer, "Unable to copy temp file. Error: {}\nDestination was: {}",
                     "a file is already there", X(destination.string()));
        record.bodyMD5 = arrivedDigestOf(destination).value_or("");
        return;
    }
    if (error) {
        QV_LOG_ERROR(kLogContextFileTransfer, "Unable to copy temp file. Error: {}\nDestination was: {}",
                     error.message(), X(destination.string()));
        record.storeError = Error{kPOSIXErrorDomain, error.value(), error.message(), {}};
        return;
    }
    // The base digest is saved with the version it belongs to, when the download is recorded.
    record.bodyMD5 = arrivedDigest;
    auto document = findDocument(record);
    if (document && !document->hasConflict())
        deletePreviousVersionsFor(document, record.version);
}

void FTMDownload::deletePreviousVersionsFor(const std::shared_ptr<DBDocument>& document, std::int64_t keptVersion)
{
    auto folder = document->dataDirectoryURL();
    if (!folder || ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(*document))
        return;
    // Queued behind the folders made for earlier downloads; the announcement waits behind it.
    fileQueue().async([folder = std::move(*folder), kept = std::to_string(keptVersion)] {
        ContentKeeper::of(ServiceRegistry::shared()).removeOlderVersions(folder, kept);
    });
}

SerialQueue& FTMDownload::fileQueue()
{
    if (!fileQueue_)
        fileQueue_ = std::make_unique<SerialQueue>("FTM-DownloadFiles");
    return *fileQueue_;
}

void FTMDownload::forgetEmptyFolderOf(const TransferRecord& record)
{
    // The folder made for a body that never came; a folder holding anything stays.
    if (record.versionFolder.empty())
        return;
    fileQueue().async([folder = record.versionFolder] {
        std::error_code ignored;
        if (fs::remove(folder, ignored))
            fs::remove(folder.parent_path(), ignored);
    });
}

void FTMDownload::didCompleteDownloadTask(const HttpTaskPtr& task, const std::optional<Error>& error)
{
    auto found = transfers_.find(task->taskIdentifier());
    if (found == transfers_.end()) {
        QV_LOG_WARN(kLogContextFileTransfer, "didCompleteDownloadTask: transferInfo not found for task: {}",
                    task->taskIdentifier());
        QV_LOG_WARN(kLogContextFileTransfer,
                    "Reason: possibly token was refreshed and task transferInfo removed during task retry.");
        return;
    }
    auto record = found->second;
    if (record->placing) {
        // Its body is still going in: the download ends once it is there.
        std::weak_ptr<FTMDownload> weak = weak_from_this();
        record->afterPlacing = [weak, task, error] {
            if (auto self = weak.lock())
                self->didCompleteDownloadTask(task, error);
        };
        return;
    }
    const long status = statusOf(task);
    std::optional<Error> failure = error;
    if (status == kHTTPUnauthorized) {
        if (accessTokenMatchesFor(task, record->tenantID)) {
            // Parked when its body arrived; without a body the transport already reported the 401.
            addTaskToRetryQueueWith(record, record->tenantID);
            return;
        }
        failure = Error{kQVErrorDomain, kQVErrorDownloadFailedSinceTokenExpired, {}, {}};
    }
    if (failure) {
        handleDownloadErrorFor(task, *failure);
        return;
    }
    if (successful(status)) {
        if (record->storeError) {
            finishFailedDownloadFor(findDocument(*record), task->taskIdentifier(), *record->storeError);
            return;
        }
        finishSuccessfulDownload(task);
        return;
    }
    if (ServiceFailure::isTransientStatus(status)) {
        handleInternalServerErrorFor(task);
        return;
    }
    handleRestFailureFor(task, status);
}

void FTMDownload::finishSuccessfulDownload(const HttpTaskPtr& task)
{
    const auto id = task->taskIdentifier();
    auto record = transfers_[id];
    if (record->documentID.empty()) {
        QV_LOG_ERROR(kLogContextFileTransfer, "Got status code {} for document download.", statusOf(task));
        record->unpublishProgress();
        transfers_.erase(id);
        const std::string info = "Document download finished, but there is no documentID retrieved.";
        postFinished({{kUserInfoError, Error{kQVErrorDomain, 1, info, {{"info", info}}}}});
        return;
    }
    record->unpublishProgress();
    auto document = findDocument(*record);
    if (!document) {
        // Its body was dropped on arrival: nothing of it is on disk.
        finishFailedDownloadFor(nullptr, id, Error{kQVErrorDomain, 1, "Document no longer in the mirror.", {}});
        return;
    }
    const std::string url = task->originalRequest().url;
    const std::string versionText = url.substr(url.rfind('=') + 1);
    {
        // The body is already in place, so the record never says downloaded without it; a
        // kill before the shared save leaves a record whose next download finds the body.
        GatheredSaves gathered;
        const auto downloaded = std::strtoll(versionText.c_str(), nullptr, 10);
        document->setDiskVersion(downloaded);
        // In the same save: a kill leaves both or neither, never a version beside an older base.
        if (!document->hasConflict() && (!record->bodyMD5.empty() || document->baseVersion().value_or(0) < downloaded))
            document->setBase(downloaded, record->bodyMD5.empty() ? std::nullopt : std::optional(record->bodyMD5));
        statusEffectsFor(document->tenantID()).documentTransferred(document, CurrentSyncStatusSynced);
        if (auto dao = daoFor(record->tenantID))
            dao->save();
    }
    QV_LOG_INFO(kLogContextFileTransfer, "Finished downloading {}, v({})",
                X(document->remoteConflictFilename().value_or(document->name())), versionText);
    transfers_.erase(id);
    releaseSlotsFor(record->documentID);

    std::weak_ptr<FTMDownload> weak = weak_from_this();
    auto announce = [weak, info = record->downloadUserInfo(), tenantID = record->tenantID,
                     documentID = record->documentID] {
        if (auto self = weak.lock()) {
            self->postFinished(info);
            self->reloadFinderSyncStatusWith(tenantID, documentID);
        }
    };
    // Behind the removal of older versions, then behind every drive operation already queued,
    // among them the placeholder's rename.
    auto drive = registry_.vfs();
    auto queue = drive && drive->mounted() ? drive->queue() : nullptr;
    fileQueue().async([queue, announce] {
        if (queue)
            queue->async([announce] { mainQueue().async(announce); });
        else
            mainQueue().async(announce);
    });
}

void FTMDownload::holdSlotFor(const std::string& documentID, const std::shared_ptr<FTMDownloadOperation>& operation)
{
    slotHolders_.emplace(documentID, operation);
}

void FTMDownload::forgetSlotFor(const std::string& documentID, const FTMDownloadOperation* operation)
{
    auto [first, last] = slotHolders_.equal_range(documentID);
    for (auto it = first; it != last;) {
        auto holder = it->second.lock();
        it = !holder || holder.get() == operation ? slotHolders_.erase(it) : std::next(it);
    }
}

void FTMDownload::releaseSlotsFor(const std::string& documentID)
{
    std::vector<std::shared_ptr<FTMDownloadOperation>> holders;
    auto [first, last] = slotHolders_.equal_range(documentID);
    for (auto it = first; it != last; ++it)
        if (auto holder = it->second.lock())
            holders.push_back(std::move(holder));
    slotHolders_.erase(documentID);
    for (const auto& holder : holders)
        holder->transferEnded();
}

void FTMDownload::reloadFinderSyncStatusWith(const std::string& tenantID, const std::string& documentID)
{
    // A burst of finished downloads shares two timers, set by its first document: each
    // document's refreshes come at most kLateRefreshWindow before its own 2 and 4 seconds.
    const double now = mainQueue().now();
    if (!lateRefreshes_ || now - lateRefreshesSince_ >= kLateRefreshWindow) {
        lateRefreshes_ = std::make_shared<LateRefreshes>();
        lateRefreshesSince_ = now;
        std::weak_ptr<FTMDownload> weak = weak_from_this();
        for (double delay : {2.0, 4.0}) {
            mainQueue().after(delay, [weak, batch = std::shared_ptr<const LateRefreshes>(lateRefreshes_)] {
                if (auto self = weak.lock())
                    self->refreshBadgesOf(batch, 0);
            });
        }
    }
    lateRefreshes_->emplace_back(tenantID, documentID);
}

void FTMDownload::refreshBadgesOf(const std::shared_ptr<const LateRefreshes>& batch, std::size_t from)
{
    auto finder = registry_.finder();
    if (!finder)
        return;
    // A few documents a turn, looked up anew, each tenant's in one fetch: a burst of a hundred
    // refreshed in one go held the main thread for tens of milliseconds.
    const std::size_t end = std::min(batch->size(), from + kLateRefreshSlice);
    std::map<std::string, std::vector<AttributeValue>> byTenant;
    for (std::size_t i = from; i < end; ++i)
        byTenant[(*batch)[i].first].emplace_back((*batch)[i].second);
    for (auto& [tenant, identifiers] : byTenant) {
        auto dao = daoFor(tenant);
        if (!dao)
            continue;
        for (const auto& document : dao->document().findAllByIDs(std::move(identifiers)))
            for (const auto& file : document->files())
                finder->updateNode(file);
    }
    if (end == batch->size())
        return;
    std::weak_ptr<FTMDownload> weak = weak_from_this();
    mainQueue().async([weak, batch, end] {
        if (auto self = weak.lock())
            self->refreshBadgesOf(batch, end);
    });
}

void FTMDownload::handleInternalServerErrorFor(const HttpTaskPtr& task)
{
    auto record = transfers_[task->taskIdentifier()];
    const long status = statusOf(task);
    QV_LOG_ERROR(kLogContextFileTransfer, "Got error {} when downloading document {}.{}", status, record->tenantID,
                 X(record->documentID));
    auto document = findDocument(*record);
    if (!document) {
        const std::string info = "Document download failed.";
        finishFailedDownloadFor(nullptr, task->taskIdentifier(), Error{kQVErrorDomain, 2, info, {{"info", info}}});
        return;
    }
    // A service with bad minutes never ends a wanted download: after the usual attempts it goes
    // on at the operations' back-off.
    double delay = record->attempt < kMaxDocumentDownloadRetries
                       ? kInternalErrorRetryDelay
                       : static_cast<double>(DPAbstract::retryTimeoutAfter(static_cast<std::uint64_t>(record->attempt)));
    bool asked = false;
    auto response = task->response();
    if (auto wait = ServiceFailure::retryAfterSeconds(response ? response->header("Retry-After") : std::nullopt);
        wait && *wait >= delay) {
        delay = *wait;
        asked = true;
    }
    retryDownloadFor(task, delay, std::nullopt, record->tenantID, asked);
}

void FTMDownload::handleRestFailureFor(const HttpTaskPtr& task, long statusCode)
{
    QV_LOG_ERROR(kLogContextFileTransfer, "Got status code {} for document download.", statusCode);
    auto record = transfers_[task->taskIdentifier()];
    transfers_.erase(task->taskIdentifier());
    auto info = record->downloadUserInfo();
    info.erase("filename");
    info.erase("attempt");
    info[kUserInfoError] = statusError(statusCode);
    postFinished(std::move(info));
    record->unpublishProgress();
    forgetEmptyFolderOf(*record);
    if (auto document = findDocument(*record))
        statusEffectsFor(document->tenantID()).documentTransferred(document, CurrentSyncStatusTransferFailed);
}

void FTMDownload::handleDownloadErrorFor(const HttpTaskPtr& task, const Error& error)
{
    auto record = transfers_[task->taskIdentifier()];
    auto document = findDocument(*record);
    if (!document) {
        QV_LOG_WARN(kLogContextFileTransfer, "Download completed for {} but no document in DB.", X(record->documentID));
        transfers_.erase(task->taskIdentifier());
        record->unpublishProgress();
        auto info = record->downloadUserInfo();
        info.erase("filename");
        info.erase("attempt");
        info[kUserInfoError] = error;
        postFinished(std::move(info));
        return;
    }
    QV_LOG_ERROR(kLogContextFileTransfer, "Error downloading {} ({}): {}", X(document->name()), record->version,
                 error.description());
    if (networkErrorWorthRetrying(error.code)) {
        // The usual quick attempts, then the operations' back-off: an outage never ends it.
        const double delay = record->attempt < kMaxNetworkAttempts
                                 ? kNetworkErrorRetryDelay * std::pow(2.0, record->attempt - 1)
                                 : static_cast<double>(DPAbstract::retryTimeoutAfter(static_cast<std::uint64_t>(record->attempt)));
        retryDownloadFor(task, delay, error, record->tenantID);
        return;
    }
    finishFailedDownloadFor(document, task->taskIdentifier(), error);
}

void FTMDownload::finishFailedDownloadFor(const std::shared_ptr<DBDocument>& document, std::uint64_t taskIdentifier,
                                          const Error& error)
{
    auto found = transfers_.find(taskIdentifier);
    if (found == transfers_.end())
        return;
    auto record = found->second;
    record->unpublishProgress();
    transfers_.erase(found);
    requestsToRetry_[record->tenantID].erase(record);
    forgetEmptyFolderOf(*record);
    auto info = record->downloadUserInfo();
    info.erase("filename");
    info.erase("attempt");
    info[kUserInfoError] = error;
    postFinished(std::move(info));
    if (!document)
        return;
    statusEffectsFor(document->tenantID()).documentTransferred(document, CurrentSyncStatusTransferFailed);
    if (auto dao = daoFor(record->tenantID))
        dao->save();
}

std::string FTMDownload::downloadWaitingInWords(const std::string& name, const std::string& reason)
{
    return "The download of " + name + " is waiting: " + reason + ".";
}

void FTMDownload::retryDownloadFor(const HttpTaskPtr& task, double delay, const std::optional<Error>& error,
                                   const std::string& tenantID, bool askedByService)
{
    QV_LOG_ERROR(kLogContextFileTransfer, "Retrying download in {:f} seconds.", delay);
    HttpRequest request = task->originalRequest();
    if (error && error->code == kQVErrorDownloadFailedSinceTokenExpired)
        request.headers[kHTTPAuthKey] = authHeaderFor(tenantID);
    std::weak_ptr<FTMDownload> weak = weak_from_this();
    const auto oldIdentifier = task->taskIdentifier();
    std::vector<std::shared_ptr<FTMDownloadOperation>> holders;
    if (auto found = transfers_.find(oldIdentifier); found != transfers_.end()) {
        // The row says why it waits; the queue's slot goes to the next download meanwhile.
        auto& record = *found->second;
        const long status = statusOf(task);
        // The answer's own error carries the service's explanation and tells a timeout apart.
        const bool telling = error && (responseFromError(*error) || error->domain == kURLErrorDomain);
        const std::string reason = telling         ? ServiceFailure::waitReason(*error)
                                   : status >= 400 ? ServiceFailure::waitReason(makeStatusError(status))
                                                   : std::string("the service could not be reached");
        if (reason != record.waitReason)
            record.waitSince = static_cast<double>(std::time(nullptr));
        record.waitReason = reason;
        postWaitState(record, "retrying");
        // Told once, when it has lasted: five documents the service cannot serve say it once. It
        // only waits, and the notice goes once nothing waits for the condition.
        if (const auto since = ServiceFailure::waitsFor(record.tenantID, reason, "download " + record.documentID, false,
                                                        static_cast<double>(std::time(nullptr))))
            registry_.uiNotificationManager()->showWait(ServiceFailure::waitNoticeKey(record.tenantID, reason),
                                                        downloadWaitingInWords(ServiceFailure::displayName(record.filename),
                                                                               ServiceFailure::reasonSince(reason, *since)));
        auto [first, last] = slotHolders_.equal_range(record.documentID);
        for (auto it = first; it != last; ++it)
            if (auto holder = it->second.lock())
                holders.push_back(std::move(holder));
    }
    for (const auto& holder : holders)
        holder->leaveSlot();
    auto attempt = [weak, request, oldIdentifier] {
        auto self = weak.lock();
        if (!self)
            return;
        auto found = self->transfers_.find(oldIdentifier);
        if (found == self->transfers_.end())
            return;
        QV_LOG_WARN(kLogContextFileTransfer, "Retrying download for {}", X(request.url));
        auto retried = std::make_shared<TransferRecord>(*found->second);
        retried->attempt += 1;
        retried->storeError.reset();
        retried->task = self->makeTask(request);
        self->transfers_[retried->task->taskIdentifier()] = retried;
        self->transfers_.erase(oldIdentifier);
        self->postWaitState(*retried, "sending");
        retried->task->resume();
    };
    AttemptWait::after(delay, askedByService, [holders, attempt] {
        if (holders.empty()) {
            attempt();
            return;
        }
        // Once a slot is free again; the attempt is made once.
        auto once = std::make_shared<bool>(false);
        for (const auto& holder : holders)
            holder->rejoinSlot([once, attempt] {
                if (!std::exchange(*once, true))
                    attempt();
            });
    });
    feedDownloadOperations();
}

void FTMDownload::postWaitState(const TransferRecord& record, const std::string& state)
{
    UserInfo info{{kUserInfoTenantID, record.tenantID}, {"filename", record.filename}, {"state", state},
                  {kUserInfoDocumentID, record.documentID}};
    if (record.documentMID)
        info["documentMID"] = *record.documentMID;
    if (state != "sending") {
        info["reason"] = record.waitReason;
        info["since"] = record.waitSince;
    }
    registry_.notificationCenter().post(kFtmTransferWaitingNotification, std::move(info));
}

void FTMDownload::addTaskToRetryQueueWith(const std::shared_ptr<TransferRecord>& record, const std::string& tenantID)
{
    requestsToRetry_[tenantID].insert(record);
    // Parked holding no slot, however long the new sign-in takes: other downloads go on.
    constexpr const char* kSignIn = "the sign-in must be renewed";
    if (record->waitReason != kSignIn)
        record->waitSince = static_cast<double>(std::time(nullptr));
    record->waitReason = kSignIn;
    postWaitState(*record, "waiting");
    auto [first, last] = slotHolders_.equal_range(record->documentID);
    for (auto it = first; it != last; ++it)
        if (auto holder = it->second.lock(); holder && !holder->isOutOfSlot())
            holder->leaveSlot();
    feedDownloadOperations();
}

void FTMDownload::fireUnauthorizedNotificationFor(const HttpTaskPtr& task, const std::string& location)
{
    std::string body(kMaxUnauthorizedBodyBytes, '\0');
    std::ifstream in(location, std::ios::binary);
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    body.resize(static_cast<std::size_t>(in.gcount()));
    in.close();
    HttpTask::notifyFinished(task, asASCII(body));
    std::error_code error;
    fs::remove(location, error);
    if (error)
        QV_LOG_ERROR(kLogContextFileTransfer, "Error deleting downloaded 401 response: {}", error.message());
}

bool FTMDownload::accessTokenMatchesFor(const HttpTaskPtr& task, const std::string& tenantID)
{
    return task->originalRequest().header(kHTTPAuthKey).value_or("") == authHeaderFor(tenantID);
}

void FTMDownload::didRefreshToken(const Notification& notification)
{
    const std::string tenantID = stringValue(notification.userInfo, kUserInfoTenantID).value_or("");
    auto parked = requestsToRetry_.find(tenantID);
    if (parked == requestsToRetry_.end())
        return;
    auto records = std::move(parked->second);
    requestsToRetry_.erase(parked);
    const std::string authorization = authHeaderFor(tenantID);
    for (const auto& record : records) {
        const auto oldIdentifier = record->task->taskIdentifier();
        auto found = transfers_.find(oldIdentifier);
        if (found == transfers_.end() || found->second != record)
            continue;
        HttpRequest request = record->task->originalRequest();
        request.headers[kHTTPAuthKey] = authorization;
        record->task = makeTask(std::move(request));
        transfers_.erase(oldIdentifier);
        transfers_[record->task->taskIdentifier()] = record;
        // Sent once a slot it left while parked is back.
        std::vector<std::shared_ptr<Operation>> holders;
        auto [first, last] = slotHolders_.equal_range(record->documentID);
        for (auto it = first; it != last; ++it)
            if (auto holder = it->second.lock(); holder && holder->isOutOfSlot())
                holders.push_back(std::move(holder));
        std::weak_ptr<FTMDownload> weak = weak_from_this();
        auto send = [weak, record, task = record->task] {
            auto self = weak.lock();
            if (!self || record->task != task || task->state() != HttpTaskState::Suspended)
                return;
            self->postWaitState(*record, "sending");
            task->resume();
        };
        if (holders.empty()) {
            send();
            continue;
        }
        auto once = std::make_shared<bool>(false);
        for (const auto& holder : holders)
            holder->rejoinSlot([once, send] {
                if (!std::exchange(*once, true))
                    send();
            });
    }
}

void FTMDownload::didFailToRefreshToken(const Notification& notification)
{
    const std::string tenantID = stringValue(notification.userInfo, kUserInfoTenantID).value_or("");
    auto parked = requestsToRetry_.find(tenantID);
    if (parked == requestsToRetry_.end())
        return;
    auto records = std::move(parked->second);
    requestsToRetry_.erase(parked);
    // A refresh that failed for good ends the parked downloads: they must not hold their slots.
    for (const auto& record : records)
        finishFailedDownloadFor(findDocument(*record), record->task->taskIdentifier(), statusError(kHTTPUnauthorized));
}

void FTMDownload::cancelDownloadFor(const std::shared_ptr<DBDocument>& document)
{
    if (!document)
        return;
    const std::string documentID = document->entityID();
    std::vector<HttpTaskPtr> cancelled;
    for (const auto& [identifier, record] : transfers_) {
        if (record->documentID == documentID) {
            QV_LOG_INFO(kLogContextFileTransfer, "Canceling download for {}", X(document->name()));
            cancelled.push_back(record->task);
        }
    }
    for (const auto& task : cancelled)
        task->cancel();
}

void FTMDownload::cancelDownloadsForUnsyncedNodes()
{
    std::vector<HttpTaskPtr> cancelled;
    for (const auto& [identifier, record] : transfers_) {
        auto dao = daoFor(record->tenantID);
        auto document = dao ? dao->document().objectWithID(record->documentMID, true) : nullptr;
        if (document && document->hasVisibleFile())
            continue;
        QV_LOG_INFO(kLogContextFileTransfer, "Canceling download for document {}",
                    X(document ? document->name() : record->documentID));
        cancelled.push_back(record->task);
    }
    for (const auto& task : cancelled)
        task->cancel();
}

std::shared_ptr<DBDocument> FTMDownload::findDocument(const TransferRecord& record)
{
    auto dao = daoFor(record.tenantID);
    return dao && !record.documentID.empty() ? currentDocument(*dao, record.document, record.documentID) : nullptr;
}

void FTMDownload::postFinished(UserInfo userInfo)
{
    if (auto tenant = stringValue(userInfo, kUserInfoTenantID), document = stringValue(userInfo, kUserInfoDocumentID); tenant && document)
        ServiceFailure::wentOn(*tenant, "download " + *document);
    registry_.notificationCenter().post(kFtmDocumentDownloadFinishedNotification, std::move(userInfo));
}

}  // namespace quorvia
