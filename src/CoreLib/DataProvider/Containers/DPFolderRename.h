#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "Platform/ObjectID.h"

namespace quorvia {

// Renames on the server a folder the user renamed on the drive; a refused rename puts the old
// name back, so that the drive, which answers from the mirror, lists it again.
class DPFolderRename : public DPUnit {
public:
    DPFolderRename(ObjectID folderMID, std::string oldName, std::string neuName);

    const ObjectID& folderMID() const { return folderMID_; }
    const std::string& oldName() const { return oldName_; }
    const std::string& neuName() const { return neuName_; }

    std::string path() const override;
    nlohmann::json params() const override { return {{"name", neuName_}}; }
    void start() override;
    void retry() override { PUT(); }
    std::vector<std::shared_ptr<Operation>> findDependencies(const std::vector<std::shared_ptr<Operation>>& operations) override;
    HttpSession::Failure failureBlock() override;

    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;

private:
    void rollback();

    const ObjectID folderMID_;
    const std::string oldName_;
    const std::string neuName_;
};

}  // namespace quorvia
