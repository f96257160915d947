#pragma once

#include "CoreLib/DataProvider/Root/DPAbstract.h"
#include "Platform/ObjectID.h"

namespace quorvia {

struct Notification;

// Stands for the upload of one drive file on the tenant's queue: waits for the creation of the
// container holding the file, hands the file to the transfer manager and ends when the transfer
// manager reports the end of that file's upload. Retries, the server's identifier or version and
// the user's notice belong to the transfer manager.
class DPDocumentUpload : public DPAbstract {
public:
    // The wait before the hand-off when an earlier upload of the same file was just cancelled.
    static constexpr double kDelaySeconds = 3.0;
    // The badge refreshes after the end.
    static constexpr double kFirstBadgeRefresh = 2.0;
    static constexpr double kSecondBadgeRefresh = 4.0;

    DPDocumentUpload(ObjectID fileMID, bool delay);
    ~DPDocumentUpload() override;

    const ObjectID& fileMID() const { return fileMID_; }
    bool delay() const { return delay_; }

    std::optional<ObjectID> uploadFileMID() const override { return fileMID_; }
    // Its work is on the main thread: the queue starts it there, and it hands off in that turn.
    bool startsOnMain() const override { return true; }
    void didAddToOperationQueue() override;
    std::vector<std::shared_ptr<Operation>> findDependencies(const QueuedOperations& queued) override;
    void start() override;
    void cancel() override;
    void didCompleteUpload(const Notification& notification);
    void reloadFinderSyncStatusForFile(const ObjectID& fileMID);

protected:
    std::string details() const override { return "fileMID: " + fileMID_.uri(); }

private:
    void handOff();

    const ObjectID fileMID_;
    const bool delay_;
};

}  // namespace quorvia
