#include "CoreLib/FileTransferManager/FTMUploadOperation.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/DeleteUtil.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/DataProvider/Document/OwnVersions.h"
#include "CoreLib/DataProvider/Containers/DPCollectionCreate.h"
#include "CoreLib/DataProvider/Containers/DPFolderCreate.h"
#include "CoreLib/DataProvider/AuthManager/AuthErrorHandler.h"
#include "CoreLib/DataProvider/Root/AttemptWait.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/FileTransferManager/FTMUpload.h"
#include "CoreLib/FileTransferManager/FolderWaits.h"
#include "CoreLib/FileTransferManager/NewDocumentUpload.h"
#include "CoreLib/FileTransferManager/SentDocumentLookup.h"
#include "CoreLib/FileTransferManager/UploadLaterLooks.h"
#include "CoreLib/FileTransferManager/ServiceVersionCheck.h"
#include "CoreLib/FileTransferManager/VersionConflict.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/MirrorTypes.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Persistence/SavesInProgress.h"
#include "CoreLib/Persistence/UnsentContentMark.h"
#include "Platform/Digest.h"
#include "Platform/GlobalQueue.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpRequestSerializer.h"
#include "Platform/Http/HttpURL.h"
#include "Platform/Http/MultipartFormData.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

namespace quorvia {

namespace {

namespace fs = std::filesystem;

// Content up to this size is digested on the main thread, in the turn that sends it.
constexpr std::uintmax_t kDigestInTurnBytes = 64 * 1024;

constexpr double kRetryAfterExtraDelay = 15;
// Tries, kUploadRetryDelay apart, to move sent content into its version folder.
constexpr int kMaxContentMoveAttempts = 10;

long statusOf(const HttpTaskPtr& task)
{
    auto response = task ? task->response() : std::nullopt;
    return response ? response->statusCode : 0;
}

std::string mimeTypeFor(const std::string& fileName)
{
    static const std::pair<const char*, const char*> kTypes[] = {
        {"txt", "text/plain"},       {"md", "text/markdown"},      {"csv", "text/csv"},
        {"html", "text/html"},       {"htm", "text/html"},         {"xml", "application/xml"},
        {"json", "application/json"}, {"pdf", "application/pdf"},  {"png", "image/png"},
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"zip", "application/zip"},  {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    };
    std::string extension = PathUtil::pathExtension(fileName);
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [known, type] : kTypes) {
        if (extension == known)
            return type;
    }
    return "application/octet-stream";
}

std::shared_ptr<DAOTenant> daoOf(const std::string& tenantID, ServiceRegistry& registry)
{
    auto manager = TenantManager::forTenant(tenantID, registry);
    return manager ? manager->dao() : nullptr;
}

// The person's own bytes landed as `version`: the version below it is judged as the timeline
// judges it, and the mirror saved after.
void judgeBelowOwnVersion(const std::shared_ptr<DBDocument>& document, std::int64_t version, const std::string& digest,
                          const VersionConflict::Before& before, ServiceRegistry& registry)
{
    VersionConflict::ownVersionLanded(document, version, digest, before, registry, [tenant = document->tenantID(), &registry] {
        if (auto dao = daoOf(tenant, registry))
            dao->save();
    });
}

}  // namespace

FTMUploadOperation::FTMUploadOperation(const std::shared_ptr<DBFile>& file, std::weak_ptr<FTMUpload> manager,
                                       ServiceRegistry& registry)
    : manager_(std::move(manager)),
      registry_(registry),
      newDocuments_(registry, file ? file->tenantID() : std::string(), file ? file->filename() : std::string())
{
    if (!file)
        return;
    fileMID_ = file->objectID();
    filename_ = file->filename();
    setTenantID(file->tenantID());
}

FTMUploadOperation::~FTMUploadOperation()
{
    if (watchingFolder_)
        onMain([tenant = tenantID(), key = folderWaitKey_] { FolderWaits::forget(tenant, key); });
    if (snapshot_)
        UploadSnapshot::discard(*snapshot_);
}

std::shared_ptr<FTMUploadOperation> FTMUploadOperation::self()
{
    return std::static_pointer_cast<FTMUploadOperation>(shared_from_this());
}

std::string FTMUploadOperation::waitingInWords(const std::vector<std::string>& names, const std::string& reason)
{
    const bool several = names.size() > 1;
    return std::string(several ? "The uploads of " : "The upload of ") + ServiceFailure::namesInWords(names) +
           (several ? " are waiting: " : " is waiting: ") + reason + ".";
}

double FTMUploadOperation::retryDelayFor429(const std::optional<std::string>& retryAfter)
{
    if (!retryAfter || retryAfter->empty())
        return kUploadRetryDelay;
    // Unreadable, it counts as none.
    return ServiceFailure::retryAfterSeconds(retryAfter).value_or(0) + kRetryAfterExtraDelay;
}

double FTMUploadOperation::retryDelayAfter(std::uint64_t failures)
{
    return AttemptWait::spacingAfter(failures);
}

std::shared_ptr<Operation> FTMUploadOperation::uploadAction() const
{
    auto tenant = TenantManager::forTenant(tenantID(), registry_);
    auto provider = tenant ? std::dynamic_pointer_cast<DataProvider>(tenant->dataProvider()) : nullptr;
    if (!provider || !fileMID_)
        return nullptr;
    for (const auto& operation : provider->getRestActions()) {
        auto action = std::dynamic_pointer_cast<DPAbstract>(operation);
        if (action && action->isExecuting() && action->uploadFileMID() == fileMID_)
            return action;
    }
    return nullptr;
}

void FTMUploadOperation::noteWait(const Error& cause)
{
    ++failuresInRow_;
    const std::string reason = ServiceFailure::waitReason(cause);
    const bool lasts = ServiceFailure::isLastingCondition(cause);
    if (reason != waitReason_ || lasts != waitLasts_)
        waitSince_ = static_cast<double>(std::time(nullptr));
    waitReason_ = reason;
    waitLasts_ = lasts;
    postWaitState(lasts ? "waiting" : "retrying");
    waited_ = true;
    // Told once, when it lasts, naming every upload that waits for it; the row says it for each.
    // Nothing failed: the bytes stay and go once the condition passes.
    ServiceFailure::tellOfWait(tenantID(), cause, identifier(), ServiceFailure::displayName(filename_),
                               [key = ServiceFailure::waitNoticeKey(tenantID(), reason)](
                                   const std::vector<std::string>& names, const std::string& told) {
                                   if (auto registry = ServiceRegistry::sharedPointer())
                                       registry->uiNotificationManager()->showWait(key, waitingInWords(names, told));
                               });
}

void FTMUploadOperation::willFinish()
{
    withdrawOwnWaitNotice();
    if (waited_)
        ServiceFailure::wentOn(tenantID(), identifier());
    FTMOperation::willFinish();
}

void FTMUploadOperation::postWaitState(const std::string& state)
{
    UserInfo info{{kUserInfoTenantID, tenantID()}, {"filename", filename_}, {"state", state}};
    info["fileMID"] = fileMID_ ? Value(*fileMID_) : Value();
    if (state != "sending") {
        info["reason"] = waitReason_;
        info["since"] = waitSince_;
    }
    registry_.notificationCenter().post(kFtmTransferWaitingNotification, std::move(info));
}

void FTMUploadOperation::fire(UploadEvent event)
{
    const auto to = UploadStates::next(state_, event);
    if (!to) {
        UploadStates::noteStrayMove();
        QV_LOG_ERROR(kLogContextFileTransfer, "The upload of {} has no way from {} on {}.", X(filename_),
                     UploadStates::nameOf(state_), UploadStates::nameOf(event));
        return;
    }
    state_ = *to;
}

void FTMUploadOperation::succeedOn(UploadEvent event, const HttpTaskPtr& task)
{
    if (finished_)
        return;
    fire(event);
    postSuccessNotificationForTask(task);
}

void FTMUploadOperation::failOn(UploadEvent event, const std::optional<Error>& error, const HttpTaskPtr& task)
{
    if (finished_)
        return;
    fire(event);
    finishWithFailure(error, task);
}

std::function<void()> FTMUploadOperation::resumeWith(Step step, HttpTaskPtr task)
{
    std::weak_ptr<FTMUploadOperation> weak = self();
    return [weak, step = std::move(step), task = std::move(task)] {
        auto me = weak.lock();
        if (!me || me->finished_)
            return;
        if (me->isCancelled()) {
            me->failOn(UploadEvent::Cancelled, makeURLError(kURLErrorCancelled, {}), task ? task : me->task_);
            return;
        }
        auto file = me->findFile();
        if (!file) {
            me->failOn(UploadEvent::FileGone, std::nullopt, task ? task : me->task_);
            return;
        }
        step(*me, file);
    };
}

void FTMUploadOperation::waitIn(UploadEvent event, const Error* cause, Resume resume, const std::string& givenReason)
{
    fire(event);
    const auto* wait = UploadStates::waitOf(state_);
    if (!wait)
        return;
    const std::uint64_t entered = ++waits_;
    if (cause) {
        noteWait(*cause);
    } else {
        const std::string reason = givenReason.empty() ? std::string(wait->reason) : givenReason;
        if (reason != waitReason_) {
            waitSince_ = static_cast<double>(std::time(nullptr));
            waitSinceOnClock_ = mainQueue().now();
            QV_LOG_INFO(kLogContextFileTransfer, "The upload of {} waits: {}; until {}.", X(filename_), reason,
                        UploadStates::nameOf(wait->wake));
        }
        waitReason_ = reason;
        waitLasts_ = false;
        postWaitState("waiting");
        // Told by the failure's own condition when a cause is given; otherwise after the bound.
        if (wait->tellAfter > 0) {
            std::weak_ptr<FTMUploadOperation> weak = self();
            mainQueue().after(wait->tellAfter, [weak, entered] {
                if (auto me = weak.lock())
                    me->tellIfStillWaiting(entered);
            });
        }
    }
    if (!isOutOfSlot())
        leaveSlots();
    armWake(entered, wait->wake, std::move(resume));
}

void FTMUploadOperation::armWake(std::uint64_t wait, UploadWake wake, Resume resume)
{
    resume_ = std::move(resume.next);
    std::weak_ptr<FTMUploadOperation> weak = self();
    auto woken = [weak, wait] {
        if (auto me = weak.lock())
            me->wake(wait);
    };
    switch (wake) {
    case UploadWake::Timer:
        mainQueue().after(resume.delay, std::move(woken));
        return;
    case UploadWake::NextAttempt:
        QV_LOG_INFO(kLogContextFileTransfer, "The upload of {} waits {} seconds for its next attempt ({}).", X(filename_),
                    resume.delay, waitReason_.empty() ? std::string("no answer") : waitReason_);
        AttemptWait::after(resume.delay, resume.askedByService, std::move(woken));
        return;
    case UploadWake::SaveClosed:
        watchSave(wait);
        return;
    case UploadWake::SignIn:
        // Parked holding nothing: other uploads, the tenant's requests and every timeline go on.
        parked_ = true;
        if (auto manager = manager_.lock())
            manager->park(self());
        return;
    case UploadWake::FolderMade:
        watchFolder(wait);
        return;
    }
}

void FTMUploadOperation::wake(std::uint64_t wait)
{
    if (finished_ || wait != waits_ || !UploadStates::isWaiting(state_))
        return;
    const auto event = UploadStates::wakeOf(state_);
    if (!event)
        return;
    stopWatchingFolder();
    // It goes on: a wait it was told for is over.
    withdrawOwnWaitNotice();
    auto next = std::move(resume_);
    resume_ = nullptr;
    wakeOn(*event, next ? std::move(next) : [] {});
}

void FTMUploadOperation::tellIfStillWaiting(std::uint64_t wait)
{
    // Waits of one kind that follow each other count as one: the bound runs from the first.
    if (finished_ || !UploadStates::isWaiting(state_) || toldFor_ == waitReason_)
        return;
    if (wait != waits_ && mainQueue().now() - waitSinceOnClock_ < UploadStates::waitOf(state_)->tellAfter)
        return;
    toldFor_ = waitReason_;
    toldOwnWait_ = true;
    registry_.uiNotificationManager()->showWait(ownWaitNoticeKey(), waitingInWords({ServiceFailure::displayName(filename_)}, waitReason_));
}

std::string FTMUploadOperation::ownWaitNoticeKey() const
{
    return "upload " + identifier();
}

void FTMUploadOperation::withdrawOwnWaitNotice()
{
    if (!toldOwnWait_.exchange(false))
        return;
    registry_.uiNotificationManager()->withdrawWait(ownWaitNoticeKey());
}

void FTMUploadOperation::wakeOn(UploadEvent event, std::function<void()> next)
{
    if (finished_)
        return;
    fire(event);
    resumeInSlots(std::move(next));
}

void FTMUploadOperation::watchSave(std::uint64_t wait)
{
    std::weak_ptr<FTMUploadOperation> weak = self();
    auto closed = [weak, wait] {
        auto me = weak.lock();
        if (!me || me->finished_ || me->waits_ != wait)
            return;
        auto file = me->isCancelled() ? nullptr : me->findFile();
        if (auto content = file ? file->dataFileURL() : std::nullopt; content && UploadSnapshot::beingSaved(*content)) {
            // Another save opened meanwhile.
            me->watchSave(wait);
            return;
        }
        me->wake(wait);
    };
    auto file = findFile();
    auto content = file ? file->dataFileURL() : std::nullopt;
    auto identity = content ? SavesInProgress::identityOf(*content) : std::nullopt;
    if (!identity) {
        mainQueue().async(std::move(closed));
        return;
    }
    // Woken by the save's close, on the main queue whichever thread closes it.
    SavesInProgress::whenClosed(*identity, [closed = std::move(closed)] { mainQueue().async(closed); });
}

void FTMUploadOperation::watchFolder(std::uint64_t wait)
{
    stopWatchingFolder();
    watchFolderRecords(wait);
    // A folder that got its identifier before this wait began is seen at once.
    std::weak_ptr<FTMUploadOperation> weak = self();
    mainQueue().async([weak, wait] {
        if (auto me = weak.lock())
            me->lookAtFolder(wait);
    });
}

void FTMUploadOperation::watchFolderRecords(std::uint64_t wait)
{
    // Every way a folder gets its identifier (its create's answer, the timeline's merge, the
    // folder made again after an erase) and every move of the file ends in a save of one of these.
    std::vector<ObjectID> records;
    if (fileMID_)
        records.push_back(*fileMID_);
    if (auto file = findFile()) {
        if (auto parent = file->parent())
            records.push_back(parent->objectID());
        if (auto container = NewDocumentUpload::containerOf(file))
            records.push_back(container->objectID());
    }
    std::vector<std::shared_ptr<ManagedObjectContext>> contexts;
    if (auto dao = daoOf(tenantID(), registry_))
        contexts = {dao->moc(), dao->p_moc()};
    std::weak_ptr<FTMUploadOperation> weak = self();
    FolderWaits::watch(tenantID(), contexts, folderWaitKey_, std::move(records), [weak, wait] {
        if (auto me = weak.lock())
            me->lookAtFolder(wait);
    });
    watchingFolder_ = true;
}

std::uint64_t FTMUploadOperation::nextFolderWaitKey()
{
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

void FTMUploadOperation::stopWatchingFolder()
{
    if (!watchingFolder_)
        return;
    watchingFolder_ = false;
    FolderWaits::forget(tenantID(), folderWaitKey_);
}

void FTMUploadOperation::lookAtFolder(std::uint64_t wait)
{
    if (finished_ || waits_ != wait)
        return;
    auto file = isCancelled() ? nullptr : findFile();
    if (state_ == UploadState::AwaitingFolderMadeAgain) {
        // Made again from the drive (a new identifier, or one on its way), or the file left it.
        auto container = file && !file->document() ? NewDocumentUpload::containerOf(file) : nullptr;
        if (file && !file->markedForDeletion() && container && container->entityID() == newDocumentContainerID_) {
            watchFolderRecords(wait);
            return;
        }
        wake(wait);
        return;
    }
    if (state_ != UploadState::AwaitingContainer)
        return;
    auto container = file ? file->parent() : nullptr;
    if (file && awaitsItsContainer(*file)) {
        // Refused for good (its create failed and nothing creates it again): told, not kept for ever.
        if (container && container->currentSyncStatus() == CurrentSyncStatusTransferFailed && !createOfContainerQueued()) {
            const std::string reason = "its folder " + ServiceFailure::displayName(container->filename()) +
                                       " could not be made on the service";
            file->setTransferFailed(true);
            if (auto dao = daoOf(tenantID(), registry_))
                dao->save();
            failOn(UploadEvent::Refused, Error{kQVErrorDomain, kQVErrorUploadCannotGo, reason, {{"message", reason}}}, nullptr);
            return;
        }
        // The file may have moved meanwhile: its wait now turns on its new folder.
        watchFolderRecords(wait);
        return;
    }
    wake(wait);
}

void FTMUploadOperation::dropPendingTask()
{
    auto manager = manager_.lock();
    if (!manager || !task_)
        return;
    if (auto record = manager->recordFor(task_->taskIdentifier()))
        record->unpublishProgress();
    manager->clearUploadDataForTask(task_->taskIdentifier());
    if (task_->state() == HttpTaskState::Suspended)
        task_->cancel();
    task_.reset();
}

void FTMUploadOperation::leaveSlots()
{
    // Its slots go to other work meanwhile: the tenant's other requests, other uploads.
    if (auto action = uploadAction())
        action->leaveSlot();
    leaveSlot();
    if (auto manager = manager_.lock())
        manager->setWaiting(*this, true);
}

void FTMUploadOperation::resumeInSlots(std::function<void()> next)
{
    std::weak_ptr<FTMUploadOperation> weak = self();
    // The tenant's slot first, then the upload queue's, in the order a first attempt takes them.
    auto mine = [weak, next] {
        auto me = weak.lock();
        if (!me || me->finished_)
            return;
        me->rejoinSlot([weak, next] {
            auto me = weak.lock();
            if (!me || me->finished_)
                return;
            if (me->isCancelled()) {
                me->failOn(UploadEvent::Cancelled, makeURLError(kURLErrorCancelled, {}), me->task_);
                return;
            }
            if (auto manager = me->manager_.lock())
                manager->setWaiting(*me, false);
            me->postWaitState("sending");
            next();
        });
    };
    if (auto action = uploadAction(); action && action->isOutOfSlot())
        action->rejoinSlot(mine);
    else
        mine();
}

void FTMUploadOperation::start()
{
    if (!started()) {
        failOn(UploadEvent::Cancelled, std::nullopt, nullptr);
        return;
    }
    startUpload();
}

void FTMUploadOperation::cancel()
{
    FTMOperation::cancel();
    std::weak_ptr<FTMUploadOperation> weak = self();
    onMain([weak] {
        auto me = weak.lock();
        if (!me || me->finished_)
            return;
        if (me->parked_) {
            if (auto manager = me->manager_.lock())
                manager->unpark(*me);
            me->parked_ = false;
            // Ended on a later turn, like a cancelled transfer: a cancel from the queues'
            // destruction at exit must not reach the stores being torn down.
            mainQueue().async([me] { me->failOn(UploadEvent::Cancelled, makeURLError(kURLErrorCancelled, {}), me->task_); });
            return;
        }
        if (me->isOutOfSlot()) {
            // Waiting for its next attempt: it ends now, not when the wait would have.
            auto pending = me->task_;
            mainQueue().async([me, pending] {
                me->failOn(UploadEvent::Cancelled, makeURLError(kURLErrorCancelled, {}), pending);
                if (pending && pending->state() == HttpTaskState::Suspended)
                    pending->cancel();
            });
            return;
        }
        if (me->task_) {
            // Its completion ends the upload.
            me->task_->cancel();
            return;
        }
        if (me->isExecuting())
            me->failOn(UploadEvent::Cancelled, std::nullopt, nullptr);
    });
}

std::shared_ptr<DBFile> FTMUploadOperation::findFile() const
{
    auto dao = daoOf(tenantID(), registry_);
    return dao && fileMID_ ? dao->file().objectWithID(fileMID_, true) : nullptr;
}

void FTMUploadOperation::startUpload()
{
    assertMain();
    if (finished_ || isFinished())
        return;
    // A start over takes the bytes again.
    if (snapshot_) {
        UploadSnapshot::discard(*snapshot_);
        snapshot_.reset();
    }
    auto manager = manager_.lock();
    auto file = findFile();
    auto content = file ? file->dataFileURL() : std::nullopt;
    std::error_code ignored;
    if (!manager || !file || !content || !fs::is_regular_file(*content, ignored)) {
        if (file) {
            file->setTransferFailed(true);
            if (auto dao = daoOf(tenantID(), registry_))
                dao->save();
        }
        QV_LOG_ERROR(kLogContextFileTransfer, "Received file or it's content is nil! Aborting upload.");
        const std::string message = "File to upload is nil or has nil data.";
        UserInfo info{{kUserInfoTenantID, tenantID().empty() ? std::string("unknown") : tenantID()},
                      {"filename", filename_.empty() ? std::string("N/A") : filename_},
                      {kUserInfoError, Error{kQVErrorDomain, 1, message, {{"message", message}}}}};
        info["fileMID"] = fileMID_ ? Value(*fileMID_) : Value();
        fire(UploadEvent::FileGone);
        finished_ = true;
        registry_.notificationCenter().post(kFtmDocumentUploadFinishedNotification, std::move(info));
        done();
        return;
    }
    if (awaitsItsContainer(*file)) {
        waitForContainer(UploadEvent::ContainerMissing);
        return;
    }
    fire(UploadEvent::ContainerKnown);
    if (auto manager = TenantManager::forTenant(tenantID(), registry_))
        manager->statusManager()->push(fileMID_);
    // Taken before the bytes are read: a save after this point leaves its own mark.
    auto folder = file->dataDirectoryURL();
    unsentMark_ = folder ? UnsentContentMark::token(*folder) : std::string();
    if (folder && unsentMark_.empty() && ContentKeeper::folderHoldsUnsent(*folder)) {
        // A mark that could not be read (written on a full disk): written anew, so that this
        // upload's success can remove it.
        QV_LOG_INFO(kLogContextFileTransfer, "Repairing the unreadable unsent mark of {}.", X(filename_));
        if (UnsentContentMark::write(*folder))
            unsentMark_ = UnsentContentMark::token(*folder);
    }
    takeBytes(file);
}

void FTMUploadOperation::takeBytes(const std::shared_ptr<DBFile>& file)
{
    auto content = file->dataFileURL();
    auto folder = UploadSnapshot::folder();
    if (!content || !folder) {
        sendOrFindSent(file, nullptr);
        return;
    }
    std::weak_ptr<FTMUploadOperation> weak = self();
    auto taken = [weak](UploadSnapshot::Result result) {
        auto me = weak.lock();
        if (!me || me->finished_) {
            if (result.taken)
                UploadSnapshot::discard(*result.taken);
            return;
        }
        bool used = false;
        me->resumeWith([&](FTMUploadOperation& me, const std::shared_ptr<DBFile>& file) {
            used = true;
            me.didTakeBytes(file, std::move(result));
        })();
        if (!used && result.taken)
            UploadSnapshot::discard(*result.taken);
    };
    std::error_code sizeError;
    if (const auto size = fs::file_size(*content, sizeError); !sizeError && size <= kDigestInTurnBytes) {
        taken(UploadSnapshot::take(*content, *folder));
        return;
    }
    globalQueue().async([content = *content, folder = *folder, taken] {
        auto result = UploadSnapshot::take(content, folder);
        mainQueue().async([taken, result = std::move(result)]() mutable { taken(std::move(result)); });
    });
}

void FTMUploadOperation::didTakeBytes(const std::shared_ptr<DBFile>& file, UploadSnapshot::Result result)
{
    switch (result.outcome) {
    case UploadSnapshot::Outcome::BeingSaved:
        // Half of a save is no version of the file: the bytes are taken once it is closed, and the
        // upload holds no slot until then.
        QV_LOG_INFO(kLogContextFileTransfer, "The upload of {} waits until the save of it in progress is closed.",
                    X(filename_));
        waitIn(UploadEvent::SaveOpen, nullptr, {0, false, resumeWith([](FTMUploadOperation& me, const auto& file) {
                   me.takeBytes(file);
               })});
        return;
    case UploadSnapshot::Outcome::Changing:
        // Written without a pause: taken again a moment later.
        waitIn(UploadEvent::BytesChanging, nullptr,
               {kUploadRetryDelay, false, resumeWith([](FTMUploadOperation& me, const auto& file) { me.takeBytes(file); })});
        return;
    case UploadSnapshot::Outcome::Unreadable:
        // Tried again, it would fail the same way: told with its reason, and sent with the next save.
        file->setTransferFailed(true);
        if (auto dao = daoOf(tenantID(), registry_))
            dao->save();
        failOn(UploadEvent::Unreadable,
               Error{kQVErrorDomain, kQVErrorUploadCannotGo, result.reason, {{"message", result.reason}}}, nullptr);
        return;
    case UploadSnapshot::Outcome::Taken:
        break;
    }
    snapshot_ = std::move(result.taken);
    sentHash_ = snapshot_->md5;
    sendOrFindSent(file, nullptr);
}

void FTMUploadOperation::waitForContainer(UploadEvent event)
{
    // Out of its slots: the folder's create waits for one of the tenant's slots, which uploads
    // waiting for that folder would otherwise hold for good. A request made for an attempt
    // goes no more: the upload starts over once the folder is there.
    dropPendingTask();
    waitIn(event, nullptr, {0, false, resumeWith([](FTMUploadOperation& me, const auto&) { me.startUpload(); })});
}

bool FTMUploadOperation::createOfContainerQueued() const
{
    auto file = findFile();
    auto container = file ? file->parent() : nullptr;
    auto tenant = TenantManager::forTenant(tenantID(), registry_);
    auto provider = tenant ? std::dynamic_pointer_cast<DataProvider>(tenant->dataProvider()) : nullptr;
    if (!container || !provider)
        return false;
    for (const auto& operation : provider->getRestActions()) {
        if (operation->isFinished())
            continue;
        if (auto create = std::dynamic_pointer_cast<DPFolderCreate>(operation); create && create->folderMID() == container->objectID())
            return true;
        if (auto create = std::dynamic_pointer_cast<DPCollectionCreate>(operation);
            create && create->collectionMID() == container->objectID())
            return true;
    }
    return false;
}

bool FTMUploadOperation::awaitsItsContainer(const DBFile& file)
{
    if (file.document())
        return false;
    auto container = file.parent();
    if (!container)
        return false;
    const std::string identifier = container->entityID();
    return identifier.empty() || PathUtil::isNewID(identifier);
}

void FTMUploadOperation::sendOrFindSent(const std::shared_ptr<DBFile>& file, const HttpTaskPtr& lostTask)
{
    if (!file->document() && awaitsItsContainer(*file)) {
        // Moved meanwhile into a folder that is not on the service yet: started over once it is.
        waitForContainer(UploadEvent::ContainerMissing);
        return;
    }
    auto manager = manager_.lock();
    auto directory = file->dataDirectoryURL();
    std::error_code ignored;
    const bool maybeSent = !file->document() && directory && fs::exists(SentDocumentLookup::markerIn(*directory), ignored);
    auto content = file->dataFileURL();
    auto container = NewDocumentUpload::containerOf(file);
    auto tenant = TenantManager::forTenant(tenantID(), registry_);
    auto tenantRecord = tenant ? tenant->tenant() : nullptr;
    if (!maybeSent || !manager || !content || !container || !tenantRecord) {
        fire(state_ == UploadState::LookingUp ? UploadEvent::NotThere : UploadEvent::BytesTaken);
        if (lostTask)
            retry(lostTask, 0);
        else
            sendUpload(file);
        return;
    }
    if (state_ == UploadState::TakingBytes)
        fire(UploadEvent::MaybeSent);
    SentDocumentLookup::Candidate candidate;
    candidate.filename = file->filename();
    candidate.size = snapshot_ ? snapshot_->size : static_cast<std::int64_t>(fs::file_size(*content, ignored));
    candidate.md5 = snapshot_ ? snapshot_->md5 : fileDigestHex(DigestAlgorithm::MD5, content->string()).value_or("");
    candidate.ownerID = tenantRecord->userID();
    candidate.sent = SentDocumentLookup::sentIn(*directory);
    candidate.sentTo = SentDocumentLookup::sentToIn(*directory);
    if (std::dynamic_pointer_cast<DBFolder>(container))
        candidate.folderID = container->entityID();
    else
        candidate.collectionID = container->entityID();
    QV_LOG_INFO(kLogContextFileTransfer, "Asking whether the upload of {} reached the service before it is sent again.",
                X(filename_));
    auto me = self();
    SentDocumentLookup::find(manager->session(), registry_.configuration()->baseURL(), tenantRecord->authHeader(),
                             candidate, [me, lostTask](SentDocumentLookup::Answer answer) {
        onMain(me->resumeWith([lostTask, answer](FTMUploadOperation& me, const std::shared_ptr<DBFile>& file) {
            me.didLookUp(file, answer, lostTask);
        }, lostTask));
    });
}

void FTMUploadOperation::didLookUp(const std::shared_ptr<DBFile>& file, const SentDocumentLookup::Answer& answer,
                                   const HttpTaskPtr& lostTask)
{
    if (!answer.found && answer.notAllowed) {
        // The service may hold it where the person may not look: asked again, never sent again.
        waitIn(UploadEvent::NotAllowed, nullptr,
               {retryDelayAfter(++failuresInRow_), false, resumeWith([lostTask](FTMUploadOperation& me, const auto& file) {
                    me.sendOrFindSent(file, lostTask);
                }, lostTask)},
               notAllowedIn(newDocuments_.containerNamed(*answer.notAllowed)));
        return;
    }
    if (answer.error) {
        // Not knowing is not "not there": posted again, it could make a second document.
        const auto response = responseFromError(*answer.error);
        const auto retryAfter = response ? ServiceFailure::retryAfterSeconds(response->header("Retry-After")) : std::nullopt;
        const double delay = std::max(retryDelayAfter(failuresInRow_ + 1), retryAfter.value_or(0));
        waitIn(UploadEvent::CouldNotAsk, &*answer.error,
               {delay, retryAfter.has_value(), resumeWith([lostTask](FTMUploadOperation& me, const auto& file) {
                    me.sendOrFindSent(file, lostTask);
                }, lostTask)});
        return;
    }
    const auto& found = answer.found;
    std::shared_ptr<DBNode> madeIn;
    if (found && !file->document()) {
        // Made where that attempt sent it, which the file may have left since.
        madeIn = newDocuments_.containerNamed(found->place);
        newDocumentContainer_ = madeIn ? std::optional(madeIn->objectID()) : std::nullopt;
    }
    const auto taken = found && !file->document()
                           ? newDocuments_.take(file, found->documentID, found->version, newDocumentContainer_)
                           : NewDocumentUpload::Taken::UnusableIdentifier;
    if (taken == NewDocumentUpload::Taken::Taken)
        newDocuments_.followToTheFile(file, found->place.filename, madeIn);
    if (taken == NewDocumentUpload::Taken::ContentNotMoved) {
        // The service holds it; the mark stays, so the next try asks again.
        file->setTransferFailed(true);
        failOn(UploadEvent::Refused,
               Error{kQVErrorDomain, kQVErrorUploadingDocument, "The sent content could not be moved to its version folder.", {}},
               lostTask);
        return;
    }
    if (taken == NewDocumentUpload::Taken::Taken && !found->md5.empty() && !sentHash_.empty() &&
        found->md5 != sentHash_) {
        // It holds bytes an earlier attempt sent, and the file was saved again since: the
        // newer bytes go up as the next version of that document, over the user's own.
        QV_LOG_INFO(kLogContextFileTransfer,
                    "The service already holds earlier bytes of {} as {}; the newer ones go up over them.",
                    X(filename_), X(found->documentID));
        if (auto document = file->document()) {
            document->setBase(found->version, found->md5);
            if (auto dao = daoOf(tenantID(), registry_))
                dao->save();
        }
        fire(UploadEvent::FoundEarlierBytes);
        if (lostTask)
            retry(lostTask, 0);
        else
            sendUpload(file);
        return;
    }
    if (taken == NewDocumentUpload::Taken::Taken) {
        QV_LOG_INFO(kLogContextFileTransfer, "The service already holds {} as {}; not sent again.",
                    X(filename_), X(found->documentID));
        succeedOn(UploadEvent::Found, lostTask);
        return;
    }
    fire(UploadEvent::NotThere);
    if (lostTask)
        retry(lostTask, 0);
    else
        sendUpload(file);
}

void FTMUploadOperation::sendUpload(const std::shared_ptr<DBFile>& file)
{
    checkServiceVersion(file, nullptr, resumeWith([](FTMUploadOperation& me, const auto& file) { me.sendUploadNow(file); }));
}

void FTMUploadOperation::checkServiceVersion(const std::shared_ptr<DBFile>& file, const HttpTaskPtr& pendingTask,
                                             std::function<void()> send)
{
    auto content = file->dataFileURL();
    if (snapshot_) {
        // The bytes were taken once: every attempt sends them, with their digest.
        sentHash_ = snapshot_->md5;
        askServiceVersion(pendingTask, std::move(send));
        return;
    }
    if (!content) {
        fire(UploadEvent::Clear);
        send();
        return;
    }
    // The digest of the bytes about to go: a new version's base once sent, and how the
    // service's copy of a commit whose answer was lost is recognised. Small content is read in
    // this turn: the hop to another thread and back costs more than the digest, and the way
    // back waits behind whatever the main thread has queued.
    std::error_code sizeError;
    if (const auto size = fs::file_size(*content, sizeError); !sizeError && size <= kDigestInTurnBytes) {
        sentHash_ = fileDigestHex(DigestAlgorithm::MD5, content->string()).value_or("");
        askServiceVersion(pendingTask, std::move(send));
        return;
    }
    std::weak_ptr<FTMUploadOperation> weak = self();
    globalQueue().async([weak, path = content->string(), pendingTask, send = std::move(send)] {
        auto digest = fileDigestHex(DigestAlgorithm::MD5, path).value_or("");
        mainQueue().async([weak, digest = std::move(digest), pendingTask, send] {
            if (auto me = weak.lock())
                me->resumeWith([digest, pendingTask, send](FTMUploadOperation& me, const auto&) {
                    me.sentHash_ = digest;
                    me.askServiceVersion(pendingTask, send);
                }, pendingTask)();
        });
    });
}

void FTMUploadOperation::askServiceVersion(const HttpTaskPtr& pendingTask, std::function<void()> send)
{
    auto manager = manager_.lock();
    auto file = findFile();
    auto document = file ? file->document() : nullptr;
    checked_.reset();
    sentName_.clear();
    nameWhenSent_.clear();
    if (!manager || !document) {
        fire(UploadEvent::Clear);
        send();
        return;
    }
    auto tenant = TenantManager::forTenant(tenantID(), registry_);
    auto tenantRecord = tenant ? tenant->tenant() : nullptr;
    std::weak_ptr<FTMUploadOperation> weak = self();
    ServiceVersionCheck::ask(manager->session(), registry_.configuration()->baseURL(),
                             tenantRecord ? tenantRecord->authHeader() : std::string(), document->entityID(),
                             [weak, pendingTask, send](ServiceVersionCheck::Answer answer) {
        mainQueue().async([weak, pendingTask, send, answer = std::move(answer)] {
            if (auto me = weak.lock())
                me->resumeWith([pendingTask, send, answer](FTMUploadOperation& me, const auto&) {
                    me.didAnswerServiceVersion(answer, pendingTask, send);
                }, pendingTask)();
        });
    });
}

void FTMUploadOperation::didAnswerServiceVersion(const ServiceVersionCheck::Answer& answer, const HttpTaskPtr& pendingTask,
                                                 std::function<void()> send)
{
    auto file = findFile();
    auto document = file ? file->document() : nullptr;
    if (!file || file->markedForDeletion() || !document) {
        fire(UploadEvent::Clear);
        send();
        return;
    }
    if (answer.error) {
        const auto response = responseFromError(*answer.error);
        const long status = response ? response->statusCode : 0;
        // A transport failure that may pass (not an untrusted certificate, not a cancel) or an
        // answer that says "not now"; anything else is met by the upload itself.
        const bool transient = networkErrorWorthRetrying(*answer.error) || ServiceFailure::isTransientStatus(status);
        if (!transient) {
            // Refused (a 401 waits for its refresh on the upload's own answer, a document gone is
            // refused there too): the upload itself meets it.
            fire(UploadEvent::Clear);
            send();
            return;
        }
        double delay = retryDelayAfter(failuresInRow_ + 1);
        bool asked = false;
        if (status == kHTTPTooManyRequests) {
            delay = std::max(delay, retryDelayFor429(response->header("Retry-After")));
            asked = true;
        } else if (auto wait = response ? ServiceFailure::retryAfterSeconds(response->header("Retry-After")) : std::nullopt;
                   wait && *wait >= delay) {
            delay = *wait;
            asked = true;
        }
        QV_LOG_WARN(kLogContextFileTransfer, "Could not ask for the service's version of {}: {}. Asking again in {} seconds.",
                    X(filename_), ServiceFailure::cause(*answer.error), delay);
        waitIn(UploadEvent::CouldNotAsk, &*answer.error,
               {delay, asked, resumeWith([pendingTask, send](FTMUploadOperation& me, const auto&) {
                    me.askServiceVersion(pendingTask, send);
                }, pendingTask)});
        return;
    }
    const auto& current = *answer.current;
    const ServiceVersionCheck::Base base{document->baseVersion() ? document->baseVersion()
                                                                 : std::optional(std::min(document->version().value_or(0),
                                                                                          document->diskVersion().value_or(0))),
                                         document->baseHash(), document->sentHashes()};
    switch (ServiceVersionCheck::judge(current, base, sentHash_)) {
    case ServiceVersionCheck::Verdict::Send:
        checked_ = current;
        baseHashAtCheck_ = document->baseHash().value_or("");
        // Kept before the bytes leave: a timeline entry or a restart that meets this content
        // on the service before the answer knows it for the user's own.
        if (!sentHash_.empty() && !document->wasSent(sentHash_)) {
            document->addSentHash(sentHash_);
            if (auto dao = daoOf(tenantID(), registry_))
                dao->save();
        }
        fire(UploadEvent::Clear);
        send();
        return;
    case ServiceVersionCheck::Verdict::AlreadyThere: {
        QV_LOG_INFO(kLogContextFileTransfer, "The service already holds these bytes of {} as version {}; not sent again.",
                    X(filename_), current.version);
        fire(UploadEvent::AlreadyThere);
        // The commit may have landed on a version the person never had (one that came in while
        // the bytes travelled): judged as the timeline judges the person's own version.
        const VersionConflict::Before before{base.version.value_or(0), base.hash, base.sent};
        const std::string landed = sentHash_;
        successStep(pendingTask, nlohmann::json{{"version", current.version}}.dump());
        if (pendingTask)
            pendingTask->cancel();
        if (!landed.empty())
            judgeBelowOwnVersion(document, current.version, landed, before, registry_);
        return;
    }
    case ServiceVersionCheck::Verdict::Conflict:
        QV_LOG_INFO(kLogContextFileTransfer, "{} changed on the service since its local bytes were taken: held back as a conflict.",
                    X(filename_));
        VersionConflict::recordAndFetch(document, current.version, current.filename, registry_);
        failOn(UploadEvent::Conflict,
               Error{kQVErrorDomain, kQVErrorVersionConflict, "Another version came in on the service.", {}}, pendingTask);
        if (pendingTask)
            pendingTask->cancel();
        return;
    }
}

void FTMUploadOperation::sendUploadNow(const std::shared_ptr<DBFile>& file)
{
    auto manager = manager_.lock();
    if (!manager) {
        failOn(UploadEvent::Cancelled, std::nullopt, nullptr);
        return;
    }
    auto request = createUploadRequestFor(file);
    if (!request) {
        failOn(UploadEvent::Refused, Error{kQVErrorDomain, kQVErrorUploadingDocument, "Error creating upload request", {}},
               nullptr);
        return;
    }
    auto record = std::make_shared<TransferRecord>();
    record->tenantID = tenantID();
    record->fileMID = fileMID_;
    record->filename = file->filename();
    record->progress = manager->createProgressesFor(nullptr, file, false);
    registry_.notificationCenter().post(kFtmDocumentUploadStartedNotification, record->uploadUserInfo());

    task_ = manager->makeTask(std::move(*request));
    manager->registerTask(task_, record, self());
    newDocuments_.markSent(file, snapshot_);
    task_->resume();
    QV_LOG_INFO(kLogContextFileTransfer, "Started upload for {}", X(filename_));
}

std::optional<HttpRequest> FTMUploadOperation::createUploadRequestFor(const std::shared_ptr<DBFile>& file)
{
    auto content = file->dataFileURL();
    if (!content) {
        QV_LOG_ERROR(kLogContextFileTransfer, "Error creating upload request: {}", "no content location");
        return std::nullopt;
    }
    auto document = file->document();
    // A new version changes the content only: it carries the name the service gave when asked
    // just before, so that a rename made elsewhere is not undone by a name not heard of yet. While
    // the person's rename on this drive is on its way it carries that name: whichever of the two
    // reaches the service last, the name stays the person's.
    auto drive = registry_.vfs();
    const bool renamedHere = document && drive && drive->hasRenameWaitingOfFile(*file);
    const std::optional<std::string> serviceName =
        renamedHere && !document->name().empty()     ? std::optional(document->name())
        : checked_ && !checked_->filename.empty() ? std::optional(checked_->filename)
                                                  : std::nullopt;
    sentName_ = serviceName.value_or(document ? document->name() : file->filename());
    nameWhenSent_ = document ? document->name() : std::string();
    auto container = document ? std::shared_ptr<DBNode>() : NewDocumentUpload::containerOf(file);
    newDocumentContainer_ = container ? std::optional(container->objectID()) : std::nullopt;
    newDocumentContainerID_ = container ? container->entityID() : std::string();
    const std::string url = registry_.configuration()->baseURL() +
                            (document ? "document/" + percentEncode(document->entityID()) : std::string("documents"));

    requestForDocument_ = document != nullptr;
    auto metadata = getUploadMetadataFor(file, !document, serviceName);
    if (snapshot_ && snapshot_->copy) {
        metadata["metadata"]["document"]["size"] = snapshot_->size;
    } else if (snapshot_) {
        // The file itself goes: the size it has now is what the body carries; a change since its
        // digest is found once the bytes went.
        std::error_code sizeError;
        const auto size = fs::file_size(snapshot_->path, sizeError);
        metadata["metadata"]["document"]["size"] = sizeError ? snapshot_->size : static_cast<std::int64_t>(size);
    }
    auto form = std::make_shared<MultipartFormData>();
    form->appendPart({{"Content-Disposition", "form-data; name=\"metadata\""}, {"Content-Type", "application/json"}},
                     metadata.dump());
    const std::string fileName = content->filename().string();
    const std::string body = snapshot_ ? snapshot_->path.string() : content->string();
    if (auto error = form->appendFilePart("document", body, fileName, mimeTypeFor(fileName)))
        QV_LOG_ERROR(kLogContextFileTransfer, "Error adding the document part: {}", error->description());

    // The headers of the tenant's API session.
    HttpJSONRequestSerializer serializer;
    serializer.setValue("application/json", "Accept");
    auto manager = TenantManager::forTenant(tenantID(), registry_);
    auto tenant = manager ? manager->tenant() : nullptr;
    serializer.setValue(tenant ? std::optional(tenant->authHeader()) : std::nullopt, kHTTPAuthKey);
    return serializer.multipartRequest("POST", url, form);
}

nlohmann::json FTMUploadOperation::getUploadMetadataFor(const std::shared_ptr<DBFile>& file, bool newDocument,
                                                       const std::optional<std::string>& serviceName)
{
    auto document = file->document();
    const std::string name = document && serviceName && !serviceName->empty() ? *serviceName
                             : document                                      ? document->name()
                                                                             : file->filename();
    if (name.empty())
        QV_LOG_ERROR(kLogContextFileTransfer, "Crash ahead! documentName is nil for file: {}", X(file->entityID()));
    nlohmann::json metadata = {{"metadata", {{"document", {{"filename", name}, {"size", file->size().value_or(0)}}}}}};
    if (!newDocument)
        return metadata;
    auto container = NewDocumentUpload::containerOf(file);
    if (std::dynamic_pointer_cast<DBFolder>(container)) {
        metadata["metadata"]["actions"] = {{"add-to-folder", container->entityID()}};
        return metadata;
    }
    nlohmann::json collection = nullptr;
    if (container)
        collection = container->entityID();
    metadata["metadata"]["actions"] = {{"add-to-collection", nlohmann::json::array({collection})}};
    return metadata;
}

void FTMUploadOperation::didCompleteUploadTask(const HttpTaskPtr& task, const std::string& responseData,
                                               const std::optional<Error>& transportError)
{
    assertMain();
    if (finished_)
        return;
    auto manager = manager_.lock();
    const long status = statusOf(task);
    std::optional<Error> error = transportError;
    if (!error && status >= 400) {
        error = Error{kQVErrorDomain, kQVErrorUploadingDocument, "Received HTTP status code: " + std::to_string(status),
                      {{kHttpErrorResponseStatusKey, std::to_string(status)}}};
    }
    auto record = manager ? manager->recordFor(task->taskIdentifier()) : nullptr;
    auto file = findFile();
    const bool uploadable = file && !file->markedForDeletion() && !isCancelled();

    if (error) {
        QV_LOG_ERROR(kLogContextFileTransfer, "Error on didCompleteUploadTask: {}", ServiceFailure::cause(*error));
        if (status == kHTTPUnauthorized && uploadable && manager) {
            // An expired token never drops a change: the upload waits for the refresh that the
            // authentication error handling starts, or goes again with a token already renewed.
            auto tenant = TenantManager::forTenant(tenantID(), registry_);
            auto record401 = tenant ? tenant->tenant() : nullptr;
            const std::string current = record401 ? record401->authHeader() : std::string();
            if (task->originalRequest().header(kHTTPAuthKey).value_or("") == current) {
                const auto reason = authErrorReason(responseData);
                // A workspace that does not let the person in now (blocked, expired, two-factor)
                // keeps the upload waiting, as a lost sign-in does: its return is announced as a
                // renewal of the sign-in.
                const bool refused = reason == AuthErrorReason::AccessBlocked || reason == AuthErrorReason::TenantExpired ||
                                     reason == AuthErrorReason::TwoFactorEnforced;
                QV_LOG_INFO(kLogContextFileTransfer, "Upload of {} waits for {}.", X(filename_),
                            refused ? "the service to let the person into its workspace" : "a token refresh");
                lastError_ = error;
                waitIn(refused ? UploadEvent::AccessRefused : UploadEvent::TokenRefused, nullptr,
                       {0, false, resumeWith([task](FTMUploadOperation& me, const auto&) { me.retry(me.task_ ? me.task_ : task); })});
                return;
            }
            fire(UploadEvent::Resend);
            retry(task, 0);
            return;
        }
        if (uploadable && networkErrorWorthRetrying(*error)) {
            if (error->code == kURLErrorTimedOut) {
                QV_LOG_WARN(kLogContextFileTransfer, "Document Upload Timeout error: {}", error->description());
                if (!responseData.empty())
                    QV_LOG_WARN(kLogContextFileTransfer, "Timeout Response = {}", responseData);
            }
            // No answer, or a gateway's answer that may have come after the commit: the service
            // may hold the new document already, and asking is the only way to never make two
            // of one file.
            const bool maybeSent = (status == 0 || status >= 500) && !file->document();
            double delay = retryDelayAfter(failuresInRow_ + 1);
            bool asked = false;
            auto response = task->response();
            const auto retryAfter = response ? response->header("Retry-After") : std::nullopt;
            if (status == kHTTPTooManyRequests) {
                delay = std::max(delay, retryDelayFor429(retryAfter));
                asked = retryAfter.has_value();
                QV_LOG_WARN(kLogContextFileTransfer, "429 response encountered. Will wait for {} seconds before retry.",
                            delay);
            } else if (auto wait = ServiceFailure::retryAfterSeconds(retryAfter); wait && *wait >= delay) {
                delay = *wait;
                asked = true;
            }
            if (maybeSent) {
                waitIn(UploadEvent::AnswerLost, &*error,
                       {delay, asked, resumeWith([task](FTMUploadOperation& me, const auto& file) { me.sendOrFindSent(file, task); },
                                                 task)});
                return;
            }
            retry(task, delay, asked, &*error);
            return;
        }
        if (status == kHTTPNotFound && uploadable)
            fire(UploadEvent::Gone);
        if (status == kHTTPNotFound && uploadable && requestForDocument_ && sendAsNewDocumentAfter404(file, task))
            return;
        if (status == kHTTPNotFound && uploadable && !requestForDocument_ && sendAgainInNewContainer(task))
            return;
        if (status == kHTTPNotFound && uploadable && !requestForDocument_) {
            waitIfFolderGone(*error, task);
            return;
        }
        failForGood(*error, task);
        return;
    }
    if (file && !file->filename().empty() && !file->markedForDeletion()) {
        fire(UploadEvent::Answered);
        successStep(task, responseData);
        return;
    }
    QV_LOG_WARN(kLogContextFileTransfer, "FTMUploadOperation: upload completed for deleted file: {}", X(filename_));
    if (record)
        record->unpublishProgress();
    succeedOn(UploadEvent::FileGone, task);
}

void FTMUploadOperation::retry(const HttpTaskPtr& oldTask, double delay, bool askedByService, const Error* failed)
{
    auto manager = manager_.lock();
    auto file = findFile();
    auto record = manager ? manager->recordFor(oldTask->taskIdentifier()) : nullptr;
    auto request = file ? createUploadRequestFor(file) : std::nullopt;
    if (!manager || !record || !request) {
        failOn(UploadEvent::Refused, Error{kQVErrorDomain, kQVErrorUploadingDocument, "The upload cannot be sent again.", {}},
               oldTask);
        return;
    }
    auto retried = std::make_shared<TransferRecord>(*record);
    manager->clearUploadDataForTask(oldTask->taskIdentifier());
    task_ = manager->makeTask(std::move(*request));
    manager->registerTask(task_, retried, self());
    newDocuments_.markSent(file, snapshot_);
    auto task = task_;
    const std::string entityID = file->entityID();
    const std::string name = file->filename();
    std::weak_ptr<FTMUploadOperation> weak = self();
    auto attempt = [weak, task, entityID, name] {
        if (task->state() != HttpTaskState::Suspended)
            return;
        auto resume = [task, entityID, name] {
            if (task->state() != HttpTaskState::Suspended)
                return;
            QV_LOG_WARN(kLogContextFileTransfer, "Retrying upload for {}, {}", X(entityID), X(name));
            task->resume();
        };
        // Whatever came in on the service while this upload waited is looked at first.
        auto me = weak.lock();
        auto file = me && !me->finished_ ? me->findFile() : nullptr;
        if (!file || !file->document()) {
            if (me && !me->finished_)
                me->fire(UploadEvent::Clear);
            resume();
            return;
        }
        me->checkServiceVersion(file, task, resume);
    };
    if (failed)
        waitIn(UploadEvent::AttemptFailed, failed, {delay, askedByService, std::move(attempt)});
    else
        mainQueue().async(std::move(attempt));
}

bool FTMUploadOperation::sendAsNewDocumentAfter404(const std::shared_ptr<DBFile>& file, const HttpTaskPtr& task)
{
    if (!snapshot_ || !newDocuments_.keepAfterGone(file))
        return false;
    if (auto folder = file->dataDirectoryURL())
        unsentMark_ = UnsentContentMark::token(*folder);
    fire(UploadEvent::Resend);
    retry(task, 0);
    return true;
}

void FTMUploadOperation::failForGood(const Error& error, const HttpTaskPtr& task)
{
    auto file = findFile();
    if (file && !isCancelled()) {
        file->setTransferFailed(true);
        if (auto dao = daoOf(tenantID(), registry_))
            dao->save();
    }
    if (!isCancelled())
        QV_LOG_ERROR(kLogContextFileTransfer, "Unrecoverable upload error: {}. Please report this to dev team. Thanks!",
                     ServiceFailure::cause(error));
    failOn(isCancelled() ? UploadEvent::Cancelled : file ? UploadEvent::Refused : UploadEvent::FileGone, error, task);
}

void FTMUploadOperation::waitIfFolderGone(const Error& error, const HttpTaskPtr& task)
{
    // Made again, or the file moved, while the question waited: nothing left to ask.
    if (sendAgainInNewContainer(task))
        return;
    auto manager = manager_.lock();
    auto file = findFile();
    auto folder = file ? std::dynamic_pointer_cast<DBFolder>(NewDocumentUpload::containerOf(file)) : nullptr;
    auto tenant = TenantManager::forTenant(tenantID(), registry_);
    auto tenantRecord = tenant ? tenant->tenant() : nullptr;
    if (!manager || !folder || folder->entityID() != newDocumentContainerID_ || !tenantRecord) {
        failForGood(error, task);
        return;
    }
    std::weak_ptr<FTMUploadOperation> weak = self();
    ServiceVersionCheck::askFolderExists(manager->session(), registry_.configuration()->baseURL(), tenantRecord->authHeader(),
                                         folder->entityID(), [weak, error, task](ServiceVersionCheck::Folder answer) {
        mainQueue().async([weak, error, task, answer] {
            auto me = weak.lock();
            if (!me)
                return;
            me->resumeWith([error, task, answer](FTMUploadOperation& me, const auto& file) {
                using Folder = ServiceVersionCheck::Folder;
                if (answer == Folder::There) {
                    me.failForGood(error, task);
                    return;
                }
                if (answer == Folder::NotAllowed) {
                    // Closed to the person, not deleted: no deletion will make it again here.
                    ++me.failuresInRow_;
                    me.waitIn(UploadEvent::NotAllowed, nullptr,
                              {retryDelayAfter(me.failuresInRow_), false,
                               me.resumeWith([error, task](FTMUploadOperation& me, const auto&) { me.waitIfFolderGone(error, task); },
                                             task)},
                              me.notAllowedIn(NewDocumentUpload::containerOf(file)));
                    return;
                }
                if (answer == Folder::NotAsked) {
                    // Not knowing is no answer: asked again, the upload holding nothing meanwhile.
                    ++me.failuresInRow_;
                    me.waitIn(UploadEvent::FolderNotAsked, nullptr,
                              {retryDelayAfter(me.failuresInRow_), false,
                               me.resumeWith([error, task](FTMUploadOperation& me, const auto&) { me.waitIfFolderGone(error, task); },
                                             task)});
                    return;
                }
                // Its folder was deleted on the service: the deletion, once it reaches this client,
                // makes the folder again around the file, which then goes up into it.
                me.waitIn(UploadEvent::FolderGone, nullptr,
                          {0, false, me.resumeWith([task](FTMUploadOperation& me, const auto&) {
                               if (!me.sendAgainInNewContainer(task))
                                   me.failOn(UploadEvent::Refused, std::nullopt, task);
                           }, task)});
            }, task)();
        });
    });
}

std::string FTMUploadOperation::notAllowedIn(const std::shared_ptr<DBNode>& place) const
{
    return "not allowed in " + (place ? ServiceFailure::displayName(place->filename()) : std::string("its folder"));
}

bool FTMUploadOperation::sendAgainInNewContainer(const HttpTaskPtr& task)
{
    auto file = findFile();
    auto container = file && !file->document() ? NewDocumentUpload::containerOf(file) : nullptr;
    if (!container)
        return false;
    // The folder was deleted on the service while this went up, and is made again from the drive;
    // or the file was moved into a new folder while this waited, and the request named that
    // folder before the service had it.
    if (awaitsItsContainer(*file)) {
        // Started over once that folder is on the service.
        waitForContainer(UploadEvent::ContainerMissing);
        return true;
    }
    if (container->entityID() == newDocumentContainerID_)
        return false;
    QV_LOG_INFO(kLogContextFileTransfer, "{} goes up again into its folder made again.", X(filename_));
    fire(UploadEvent::Resend);
    retry(task, 0);
    return true;
}

void FTMUploadOperation::retryAfterRefresh()
{
    if (!parked_ || finished_)
        return;
    parked_ = false;
    wake(waits_);
}

void FTMUploadOperation::successStep(const HttpTaskPtr& task, const std::string& responseData)
{
    if (finished_)
        return;
    auto manager = manager_.lock();
    if (auto record = manager && task ? manager->recordFor(task->taskIdentifier()) : nullptr)
        record->unpublishProgress();
    auto dao = daoOf(tenantID(), registry_);
    auto file = findFile();
    if (!dao || !file) {
        succeedOn(UploadEvent::FileGone, task);
        return;
    }
    const auto answer = nlohmann::json::parse(responseData, nullptr, false);
    auto document = file->document();
    if (!document) {
        std::string documentID;
        if (answer.is_object() && answer.contains("id") && answer["id"].is_string())
            documentID = answer["id"].get<std::string>();
        const auto taken = newDocuments_.take(file, documentID, 1, newDocumentContainer_);
        if (taken == NewDocumentUpload::Taken::UnusableIdentifier) {
            QV_LOG_ERROR(kLogContextFileTransfer, "Upload document response doesn't contain ID: {}", responseData);
            failOn(UploadEvent::Refused, Error{kQVErrorDomain, kQVErrorNoDocumentID, {}, {}}, task);
            return;
        }
        if (taken == NewDocumentUpload::Taken::ContentNotMoved) {
            recordLater(task, responseData);
            return;
        }
        document = file->document();
        document->setBase(document->version(), sentHash_.empty() ? std::nullopt : std::optional(sentHash_));
    } else {
        const std::int64_t oldVersion = document->version().value_or(0);
        std::int64_t newVersion = 0;
        if (answer.is_object() && answer.contains("version") && answer["version"].is_number_integer())
            newVersion = answer["version"].get<std::int64_t>();
        if (newVersion == 0) {
            QV_LOG_WARN(kLogContextFileTransfer, "Version not found when expected for doc-upload response: {}", responseData);
            newVersion = oldVersion + 1;
        }
        // The new version is recorded only once its content is in the version's folder.
        if (auto folder = document->dataDirectoryURL(); folder && newVersion != oldVersion) {
            const auto from = *folder / std::to_string(oldVersion);
            std::error_code error;
            if (fs::exists(from, error)) {
                fs::rename(from, *folder / std::to_string(newVersion), error);
                if (error) {
                    QV_LOG_ERROR(kLogContextFileTransfer,
                                 "Error moving old document version folder to new version folder: {}", error.message());
                    recordLater(task, responseData);
                    return;
                }
            }
        }
        document->setVersion(newVersion);
        document->setDiskVersion(newVersion);
        document->setDateVersion(Date::now());
        document->setBase(newVersion, sentHash_.empty() ? std::nullopt : std::optional(sentHash_));
        // Before the save: a listing asked earlier and read after it must not take this back.
        OwnVersions::recorded(tenantID(), document->entityID(), newVersion);
        // Versions between the one asked for and this one came in while the bytes travelled:
        // judged as the timeline judges the person's own version.
        if (checked_ && newVersion > checked_->version + 1) {
            const std::string letGoOn = checked_->hash.empty() ? baseHashAtCheck_ : checked_->hash;
            judgeBelowOwnVersion(document, newVersion, sentHash_,
                                 {checked_->version, letGoOn.empty() ? std::nullopt : std::optional(letGoOn),
                                  document->sentHashes()},
                                 registry_);
            if (auto drive = registry_.vfs())
                drive->noteNameSentOver(tenantID(), document->entityID(), {checked_->version, newVersion, sentName_});
        }
        // The file was renamed while the bytes travelled (the record's name is not the one it
        // had when they left) and that rename may have reached the service first: this version
        // then took the old name back. A name the record merely has not heard of yet is the
        // service's own and stays.
        if (!sentName_.empty() && document->name() != nameWhenSent_ && StringUtil::normalize(sentName_) != document->name())
            putBackNameSentOver(document->entityID(), newVersion);
    }
    file->setTransferFailed(false);
    dao->save();
    QV_LOG_INFO(kLogContextFileTransfer, "Successfully uploaded {} with ID = {}", X(document->name()),
                X(document->entityID()));
    if (snapshot_ && !snapshot_->copy) {
        fire(UploadEvent::SentFromFile);
        verifySentFromFile(task);
        return;
    }
    succeedOn(UploadEvent::Recorded, task);
}

void FTMUploadOperation::verifySentFromFile(const HttpTaskPtr& task)
{
    std::weak_ptr<FTMUploadOperation> weak = self();
    // Where the record put the file once its version was recorded, not where its bytes were taken.
    auto file = findFile();
    auto now = file ? file->dataFileURL() : std::nullopt;
    globalQueue().async([weak, task, taken = *snapshot_, path = now.value_or(snapshot_->path)] {
        const bool same = UploadSnapshot::stillHolds(path, taken);
        mainQueue().async([weak, task, same] {
            auto me = weak.lock();
            if (!me || me->finished_)
                return;
            auto file = me->isCancelled() ? nullptr : me->findFile();
            // A cancel or a removal after the bytes were recorded changes nothing: they went.
            if (same || !file) {
                me->succeedOn(UploadEvent::Unchanged, task);
                return;
            }
            // Written while its bytes went: the service may hold parts of two saves, whose digest
            // nobody knows, so the version is the only base; the file as it is now goes over it.
            QV_LOG_INFO(kLogContextFileTransfer, "{} changed while it was sent from the drive; sent again.", X(me->filename_));
            if (auto document = file->document()) {
                document->setBase(document->version(), std::nullopt);
                if (auto dao = daoOf(me->tenantID(), me->registry_))
                    dao->save();
            }
            me->fire(UploadEvent::ChangedMeanwhile);
            me->dropPendingTask();
            me->snapshot_.reset();
            me->takeBytes(file);
        });
    });
}

void FTMUploadOperation::putBackNameSentOver(const std::string& documentID, std::int64_t version)
{
    if (auto manager = manager_.lock())
        UploadLaterLooks::putBackNameSentOver(registry_, manager->session(), tenantID(), documentID, version, sentName_);
}

void FTMUploadOperation::recordLater(const HttpTaskPtr& task, const std::string& responseData)
{
    if (++recordAttempts_ >= kMaxContentMoveAttempts) {
        // The service holds the bytes; here they stay readable where they are, and the file
        // shows as failed until it is written again.
        if (auto file = findFile()) {
            file->setTransferFailed(true);
            if (auto dao = daoOf(tenantID(), registry_))
                dao->save();
        }
        failOn(UploadEvent::Refused,
               Error{kQVErrorDomain, kQVErrorUploadingDocument, "The sent content could not be moved to its version folder.", {}},
               task);
        return;
    }
    waitIn(UploadEvent::ContentNotMoved, nullptr,
           {kUploadRetryDelay, false, resumeWith([task, responseData](FTMUploadOperation& me, const auto&) {
                me.successStep(task, responseData);
            }, task)});
}

std::optional<UserInfo> FTMUploadOperation::markFinished()
{
    if (finished_)
        return std::nullopt;
    finished_ = true;
    if (state_ != UploadState::Finished) {
        // An end outside the table.
        UploadStates::noteStrayMove();
        QV_LOG_ERROR(kLogContextFileTransfer, "The upload of {} ended in {} outside the table.", X(filename_),
                     UploadStates::nameOf(state_));
        state_ = UploadState::Finished;
    }
    resume_ = nullptr;
    stopWatchingFolder();
    if (snapshot_) {
        UploadSnapshot::discard(*snapshot_);
        snapshot_.reset();
    }
    if (auto tenant = TenantManager::forTenant(tenantID(), registry_))
        tenant->statusManager()->deleteObject(fileMID_);
    UserInfo info{{kUserInfoTenantID, tenantID()}, {"filename", filename_}};
    info["fileMID"] = fileMID_ ? Value(*fileMID_) : Value();
    return info;
}

void FTMUploadOperation::postSuccessNotificationForTask(const HttpTaskPtr& task)
{
    auto info = markFinished();
    if (!info)
        return;
    // The condition it waited for has passed: a later one is told again.
    if (waitLasts_)
        ServiceFailure::changeWentThrough(tenantID());
    forgetUnsentMark(findFile());
    if (auto manager = manager_.lock(); manager && task) {
        if (auto record = manager->recordFor(task->taskIdentifier()))
            *info = record->uploadUserInfo();
        manager->clearUploadDataForTask(task->taskIdentifier());
    }
    registry_.notificationCenter().post(kFtmDocumentUploadFinishedNotification, std::move(*info));
    done();
}

void FTMUploadOperation::forgetUnsentMark(const std::shared_ptr<DBFile>& file)
{
    auto folder = file ? file->dataDirectoryURL() : std::nullopt;
    if (folder)
        UnsentContentMark::removeIfUnchanged(*folder, unsentMark_);
}

void FTMUploadOperation::postFailureNotificationWithError(const std::optional<Error>& error)
{
    auto info = markFinished();
    if (!info)
        return;
    // Refused for good, the bytes go again at the next save, not at every start; the mark stays
    // and keeps them from being removed or replaced until then.
    if (auto file = findFile(); file && file->transferFailed() && !isCancelled())
        if (auto folder = file->dataDirectoryURL())
            UnsentContentMark::markRefused(*folder, unsentMark_);
    (*info)[kUserInfoError] = error ? Value(*error) : Value();
    registry_.notificationCenter().post(kFtmDocumentUploadFinishedNotification, std::move(*info));
    // A conflict is shown as one, through its copy and badge, not as a failed upload.
    if (isCancelled() || (error && error->is(kQVErrorDomain, kQVErrorVersionConflict)))
        return;
    // The name as the user sees it on the drive, and why, in words.
    registry_.uiNotificationManager()->showFailure(
        {.summary = "There was an error uploading " + ServiceFailure::displayName(filename_),
         .reason = error ? ServiceFailure::noticeReason(*error) : std::string()});
}

void FTMUploadOperation::finishWithFailure(const std::optional<Error>& error, const HttpTaskPtr& task)
{
    if (finished_)
        return;
    if (auto manager = manager_.lock(); manager && task) {
        if (auto record = manager->recordFor(task->taskIdentifier()))
            record->unpublishProgress();
        manager->clearUploadDataForTask(task->taskIdentifier());
    }
    postFailureNotificationWithError(error);
    done();
}

}  // namespace quorvia
