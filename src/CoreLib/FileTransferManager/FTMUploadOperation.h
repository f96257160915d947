#pragma once

#include "CoreLib/FileTransferManager/FTMOperation.h"
#include "CoreLib/FileTransferManager/NewDocumentUpload.h"
#include "CoreLib/FileTransferManager/SentDocumentLookup.h"
#include "CoreLib/FileTransferManager/ServiceVersionCheck.h"
#include "CoreLib/FileTransferManager/UploadSnapshot.h"
#include "CoreLib/FileTransferManager/UploadStates.h"
#include "Platform/Http/HttpTask.h"
#include "Platform/ObjectID.h"
#include "Platform/Value.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvia {

class DBFile;
class DBNode;
class ManagedObjectContext;
class FTMUpload;
class ServiceRegistry;
struct TransferRecord;

// One upload of a drive file: a new document, or a new version of the file's document. Builds
// the two-part multipart request, retries network errors and 429 answers, waits out a token
// refresh after a 401, and on success brings the answer into the mirror and the content cache
// before it announces the end. Posts exactly one finished notification.
//
// It moves through the states of `UploadStates` only along that table's rows (`fire`), and ends
// only through them (`succeedOn`, `failOn`); each step below is the action of one working state.
// A waiting state is entered through `waitIn`, which alone leaves the slots and arms the wake its
// row declares, and left on that wake through `wakeOn`, which alone takes the slots again.
// Every way back in after a wait or an answer goes through `resumeWith`, which runs the guards.
class FTMUploadOperation : public FTMOperation {
public:
    FTMUploadOperation(const std::shared_ptr<DBFile>& file, std::weak_ptr<FTMUpload> manager, ServiceRegistry& registry);
    ~FTMUploadOperation() override;

    const std::optional<ObjectID>& fileMID() const { return fileMID_; }
    const std::string& filename() const { return filename_; }
    HttpTaskPtr task() const { return task_; }
    UploadState state() const { return state_; }

    // Every step of an upload runs on the main thread: the queue starts it there.
    bool startsOnMain() const override { return true; }
    bool startsInTurn() const override { return true; }
    void start() override;
    void cancel() override;

    void startUpload();
    // Also notes where a new document is sent, for moves of the file queued meanwhile.
    std::optional<HttpRequest> createUploadRequestFor(const std::shared_ptr<DBFile>& file);
    // `serviceName`: the document's name on the service, sent instead of the mirror's for a new version.
    static nlohmann::json getUploadMetadataFor(const std::shared_ptr<DBFile>& file, bool newDocument,
                                               const std::optional<std::string>& serviceName = std::nullopt);
    void didCompleteUploadTask(const HttpTaskPtr& task, const std::string& responseData, const std::optional<Error>& error);
    // Resumes after the tenant's token was refreshed or renewed by a new sign-in.
    void retryAfterRefresh();
    // Seconds to wait after a 429: Retry-After (seconds or a date) plus 15; 3 without it, 15
    // with one that cannot be read.
    static double retryDelayFor429(const std::optional<std::string>& retryAfter);
    // The notice of uploads that wait (never a failure's words): "The upload of a.txt is waiting:
    // …", "The uploads of a.txt and b.txt are waiting: …".
    static std::string waitingInWords(const std::vector<std::string>& names, const std::string& reason);
    // Seconds to wait after the `failures`-th failed attempt in a row: kUploadRetryDelay for the
    // first three, then the operations' back-off up to its cap.
    static double retryDelayAfter(std::uint64_t failures);

private:
    // The condition it waited for, if any, no longer holds it.
    void willFinish() override;
    std::shared_ptr<FTMUploadOperation> self();
    std::shared_ptr<DBFile> findFile() const;
    // Sends `oldTask`'s upload again: at once, or after the failed attempt `failed` has waited
    // `delay` seconds in AwaitingAttempt.
    void retry(const HttpTaskPtr& oldTask, double delay = 0, bool askedByService = false, const Error* failed = nullptr);
    // Takes the table's row from the current state on `event`; a row the table lacks is counted
    // as a stray move and logged.
    void fire(UploadEvent event);
    // The upload ends on `event` (a row to Finished), with its success or its failure told.
    void succeedOn(UploadEvent event, const HttpTaskPtr& task);
    void failOn(UploadEvent event, const std::optional<Error>& error, const HttpTaskPtr& task);
    // The step that goes on after a wait or an answer, given the file.
    using Step = std::function<void(FTMUploadOperation&, const std::shared_ptr<DBFile>&)>;
    // The one way back into the upload: nothing once it ended; cancelled meanwhile, it ends on
    // Cancelled; its file gone, on FileGone; else `step` runs.
    std::function<void()> resumeWith(Step step, HttpTaskPtr task = nullptr);
    // How a wait goes on: `next` once its wake came; the timers' `delay`.
    struct Resume {
        double delay = 0;
        bool askedByService = false;
        std::function<void()> next;
    };
    // Takes `event` into a waiting state: the upload leaves its slots (neither its own nor its
    // upload action's on the tenant's queue), the row says why, `cause`'s reason or the state's
    // own, and the row's wake is armed; a wait that can last is told to the person after its bound.
    // `reason`: the row's words when neither the cause nor the state's own say it.
    void waitIn(UploadEvent event, const Error* cause, Resume resume, const std::string& reason = {});
    void armWake(std::uint64_t wait, UploadWake wake, Resume resume);
    // The wake of wait `wait` came: nothing when that wait was left already.
    void wake(std::uint64_t wait);
    // Leaves the waiting state on its wake `event`; `next` runs once both slots are back.
    void wakeOn(UploadEvent event, std::function<void()> next);
    // The save open on the file is closed: wakes `wait`, or watches the next save still open.
    void watchSave(std::uint64_t wait);
    // Saves of the tenant's store that change the file, its folder or its container (every way a
    // folder gets its identifier ends in one) look at the folder wait `wait` waits for.
    void watchFolder(std::uint64_t wait);
    // (Again) registers the records the folder wait turns on, the file's current folder among them.
    void watchFolderRecords(std::uint64_t wait);
    void lookAtFolder(std::uint64_t wait);
    void stopWatchingFolder();
    static std::uint64_t nextFolderWaitKey();
    void tellIfStillWaiting(std::uint64_t wait);
    // Drops a request made for an attempt that will not go (the upload starts over).
    void dropPendingTask();
    // Sent from the file itself: its bytes are compared with those that went, and sent again
    // when it changed meanwhile.
    void verifySentFromFile(const HttpTaskPtr& task);
    void leaveSlots();
    void resumeInSlots(std::function<void()> next);
    // The tenant queue's upload action waiting for this upload, if any.
    std::shared_ptr<Operation> uploadAction() const;
    // Tells the row (and, for a condition that lasts, the person once) why the upload waits.
    void noteWait(const Error& cause);
    // The key of the notice of a wait of its own (not a condition the tenant's work shares).
    std::string ownWaitNoticeKey() const;
    void withdrawOwnWaitNotice();
    void postWaitState(const std::string& state);
    void successStep(const HttpTaskPtr& task, const std::string& responseData);
    // Sends the upload, or first asks the service whether a new document that may have
    // reached it already did; `task` is the upload whose answer was lost, if any.
    void sendOrFindSent(const std::shared_ptr<DBFile>& file, const HttpTaskPtr& lostTask);
    void didLookUp(const std::shared_ptr<DBFile>& file, const SentDocumentLookup::Answer& answer, const HttpTaskPtr& lostTask);
    // A new version first asks what the service holds now (`checkServiceVersion`).
    void sendUpload(const std::shared_ptr<DBFile>& file);
    void sendUploadNow(const std::shared_ptr<DBFile>& file);
    // Digests the local bytes, then asks the service for the document's current version: `send`
    // runs when the bytes may go; content that came in since the base holds the upload back as
    // a conflict, content equal to the local bytes ends it as sent. `pendingTask` is a retry's
    // task not resumed yet.
    void checkServiceVersion(const std::shared_ptr<DBFile>& file, const HttpTaskPtr& pendingTask, std::function<void()> send);
    void askServiceVersion(const HttpTaskPtr& pendingTask, std::function<void()> send);
    void didAnswerServiceVersion(const ServiceVersionCheck::Answer& answer, const HttpTaskPtr& pendingTask,
                                 std::function<void()> send);
    // Renames the document again to the record's name when this upload, carrying an older name,
    // is still the service's last word on it.
    void putBackNameSentOver(const std::string& documentID, std::int64_t version);
    // A new document whose folder or collection is not on the service yet (its create still
    // waits, for example queued before a restart) cannot be placed; it waits for it.
    static bool awaitsItsContainer(const DBFile& file);
    // Waits outside its slots until the file's folder is on the service (its create ends), then
    // starts over; a create refused for good ends the upload, told.
    void waitForContainer(UploadEvent event);
    bool createOfContainerQueued() const;
    // The content could not move to its version folder: the success is recorded on a later try.
    void recordLater(const HttpTaskPtr& task, const std::string& responseData);
    // Marks the operation finished and gives its notice's common fields; nothing once finished.
    std::optional<UserInfo> markFinished();
    // `task` is null when no request of this run carried the upload (a document taken over).
    void postSuccessNotificationForTask(const HttpTaskPtr& task);
    void postFailureNotificationWithError(const std::optional<Error>& error);
    // Removes the content's unsent mark if it is still the one taken when the bytes were read.
    void forgetUnsentMark(const std::shared_ptr<DBFile>& file);
    void finishWithFailure(const std::optional<Error>& error, const HttpTaskPtr& task);
    // Takes the bytes this upload sends (`snapshot_`), then goes on with `sendOrFindSent`.
    void takeBytes(const std::shared_ptr<DBFile>& file);
    // What taking them came to: a wait, a failure, or the bytes that go.
    void didTakeBytes(const std::shared_ptr<DBFile>& file, UploadSnapshot::Result result);

    // A new version answered 404: the document is gone on the service (deleted, in the trash).
    // Its unsent bytes are kept as a new document (`NewDocumentUpload`) and sent as one; false
    // when nothing was kept.
    bool sendAsNewDocumentAfter404(const std::shared_ptr<DBFile>& file, const HttpTaskPtr& task);
    // A new document answered 404 while its folder, deleted on the service, was being made again
    // from the drive: sent again once that folder is on the service; false otherwise.
    bool sendAgainInNewContainer(const HttpTaskPtr& task);
    // A new document answered 404 with its folder unchanged here: when the service says the
    // folder is gone, the upload waits, holding no slot, until that deletion makes the folder
    // again from the drive (no failure is told, the bytes stay where they are); when the service
    // could not be asked, it is asked again; a folder that is there refuses the upload for good.
    void waitIfFolderGone(const Error& error, const HttpTaskPtr& task);
    // "not allowed in <folder>": the service answered 403 about that place.
    std::string notAllowedIn(const std::shared_ptr<DBNode>& place) const;
    // Refused for good: the bytes wait for the next save.
    void failForGood(const Error& error, const HttpTaskPtr& task);

    std::optional<ObjectID> fileMID_;
    std::string filename_;
    std::weak_ptr<FTMUpload> manager_;
    ServiceRegistry& registry_;
    NewDocumentUpload newDocuments_;         // the file's bytes as a document the service does not have yet
    HttpTaskPtr task_;                       // main thread
    std::optional<ObjectID> newDocumentContainer_;  // main thread
    std::string newDocumentContainerID_;     // main thread: the container's identifier the new document was sent to
    bool parked_ = false;                    // main thread: waiting for a token refresh
    std::function<void()> resume_;           // main thread: what the current wait goes on with
    const std::uint64_t folderWaitKey_ = nextFolderWaitKey();  // its key among the tenant's folder waits
    bool watchingFolder_ = false;            // main thread: registered among them
    UploadState state_ = UploadState::Starting;  // main thread
    std::uint64_t waits_ = 0;                // main thread: waiting states entered, to tell a bound's end once
    std::string toldFor_;                    // main thread: the waiting reason last told to the person
    std::atomic<bool> toldOwnWait_{false};   // a notice of its own wait shows (withdrawn when it goes on)
    std::optional<Error> lastError_;         // main thread: the answer that parked it
    bool finished_ = false;                  // main thread: the finished notification was posted
    int recordAttempts_ = 0;                 // main thread: tries to move the sent content in place
    std::string sentName_;                   // main thread: the name the current attempt carries
    std::string nameWhenSent_;               // main thread: the record's name when the current attempt left
    std::string baseHashAtCheck_;            // main thread: the document's base digest when the attempt was let go
    std::string sentHash_;                   // main thread: MD5 of the bytes of the current attempt
    std::string unsentMark_;                 // main thread: the content's unsent mark when the bytes were taken
    std::optional<UploadSnapshot::Taken> snapshot_;  // main thread: the bytes every attempt sends
    bool requestForDocument_ = false;        // main thread: the last request sent a new version
    std::optional<ServiceVersionCheck::Current> checked_;  // main thread: the service's version the attempt was let go on
    std::uint64_t failuresInRow_ = 0;        // main thread: failed attempts since the last that went through
    std::string waitReason_;                 // main thread: why it waits now; empty while sending
    bool waitLasts_ = false;                 // main thread: the wait is for a condition that lasts
    double waitSince_ = 0;                   // main thread: first failure for that reason (seconds since the epoch)
    double waitSinceOnClock_ = 0;            // main thread: the same on the main queue's clock, for the bound
    std::atomic<bool> waited_{false};        // it has waited for a condition (read where it finishes)
};

}  // namespace quorvia
