#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "Platform/ObjectID.h"

namespace quorvia {

// Creates on the server a folder the user made on the drive, below a folder or at the top of a
// collection, and writes the server's identifier over the record's local one. A folder of the
// same name that already exists on the server is left to the timeline, which merges the two
// and then signals this operation; the wait is bounded so that it never holds one of the
// tenant's two slots for good.
class DPFolderCreate : public DPUnit {
public:
    // Seconds a creation refused as "already exists" waits for the timeline's signal.
    static constexpr double kAlreadyExistsWaitLimit = 60.0;
    static constexpr const char* kAlreadyExistsExplanation = "A folder with the same name already exists";

    DPFolderCreate(bool folderParentIsFolder, ObjectID folderMID, std::string folderName, std::string folderParentID);

    bool folderParentIsFolder() const { return folderParentIsFolder_; }
    const ObjectID& folderMID() const { return folderMID_; }
    const std::string& folderName() const { return folderName_; }
    const std::string& folderParentID() const { return folderParentID_; }

    std::string path() const override { return "folders"; }
    // Main thread: a parent made on the drive is read from the record as it is now.
    nlohmann::json params() const override;
    void start() override;
    std::vector<std::shared_ptr<Operation>> findDependencies(const std::vector<std::shared_ptr<Operation>>& operations) override;
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

    // The timeline merged the server's folder of that name with this one.
    void signalContentIsAssignedFromNotSyncedToSyncedFolder();
    bool isWaitingForTimeline() const { return waitingForTimeline_.load(); }

    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;

protected:
    std::string details() const override;

private:
    static bool isAlreadyExists(const Error& error);
    void failOnMain(const std::string& error);

    const bool folderParentIsFolder_;
    const ObjectID folderMID_;
    const std::string folderName_;
    const std::string folderParentID_;
    std::atomic<bool> waitingForTimeline_{false};
};

}  // namespace quorvia
