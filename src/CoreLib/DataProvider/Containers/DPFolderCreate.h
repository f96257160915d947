#pragma once

#include "CoreLib/DataProvider/Containers/DPContainerCreate.h"

#include <atomic>

namespace quorvia {

// Creates on the server a folder the user made on the drive, below a folder or at the top of a
// collection, and writes the server's identifier over the record's local one. A folder of the
// same name that already exists on the server is left to the timeline, which merges the two
// and then signals this operation; the wait is bounded so that it never holds one of the
// tenant's two slots for good.
class DPFolderCreate : public DPContainerCreate {
public:
    // Seconds a creation refused as "already exists" waits for the timeline's signal.
    static constexpr double kAlreadyExistsWaitLimit = 60.0;
    static constexpr const char* kAlreadyExistsExplanation = "A folder with the same name already exists";

    DPFolderCreate(bool folderParentIsFolder, ObjectID folderMID, std::string folderName, std::string folderParentID);

    bool folderParentIsFolder() const { return folderParentIsFolder_; }
    const ObjectID& folderMID() const { return containerMID(); }
    const std::string& folderName() const { return name(); }
    const std::string& folderParentID() const { return folderParentID_; }

    std::string path() const override { return "folders"; }
    // Main thread: a parent made on the drive is read from the record as it is now.
    nlohmann::json params() const override;
    void start() override;
    std::vector<std::shared_ptr<Operation>> findDependencies(const QueuedOperations& queued) override;
    HttpSession::Failure failureBlock() override;

    // The timeline merged the server's folder of that name with this one.
    void signalContentIsAssignedFromNotSyncedToSyncedFolder();
    bool isWaitingForTimeline() const { return waitingForTimeline_.load(); }

protected:
    std::string details() const override;
    void created(const std::string& serverID) override;
    void creationFailed(const std::string& error) override;

private:
    static bool isAlreadyExists(const Error& error);

    const bool folderParentIsFolder_;
    const std::string folderParentID_;
    std::atomic<bool> waitingForTimeline_{false};
};

}  // namespace quorvia
