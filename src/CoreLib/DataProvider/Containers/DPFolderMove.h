#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "Platform/ObjectID.h"

#include <optional>

namespace quorvia {

// Moves on the server a folder the user moved on the drive: into another folder, or to the top
// level of a collection. A refused move puts the record back under its old parent; a 404 is
// left to the timeline.
class DPFolderMove : public DPUnit {
public:
    DPFolderMove(ObjectID folderMID, std::optional<ObjectID> sourceParentMID, std::optional<ObjectID> destinationFolderMID,
                 std::optional<ObjectID> collectionMID);

    const ObjectID& folderMID() const { return folderMID_; }
    const std::optional<ObjectID>& sourceParentMID() const { return sourceParentMID_; }
    const std::optional<ObjectID>& destinationFolderMID() const { return destinationFolderMID_; }
    const std::optional<ObjectID>& collectionMID() const { return collectionMID_; }

    std::string path() const override;
    nlohmann::json params() const override;
    void start() override;
    void retry() override { PUT(); }
    std::vector<std::shared_ptr<Operation>> findDependencies(const QueuedOperations& queued) override;
    HttpSession::Failure failureBlock() override;

    void showUIErrorNotification();
    void rollback();

private:
    const ObjectID folderMID_;
    const std::optional<ObjectID> sourceParentMID_;
    const std::optional<ObjectID> destinationFolderMID_;
    const std::optional<ObjectID> collectionMID_;
};

}  // namespace quorvia
