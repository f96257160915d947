#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "Platform/ObjectID.h"

namespace quorvia {

// Renames on the server a collection the user renamed on the drive; a refused rename puts the
// old name and drive name back into the mirror.
class DPCollectionRename : public DPUnit {
public:
    DPCollectionRename(ObjectID collectionMID, std::string collectionName, std::string oldName, std::string oldFilename);

    const ObjectID& collectionMID() const { return collectionMID_; }
    const std::string& collectionName() const { return collectionName_; }
    const std::string& oldName() const { return oldName_; }
    const std::string& oldFilename() const { return oldFilename_; }

    // Main thread: the record's identifier as it is when the request is built.
    std::string path() const override;
    nlohmann::json params() const override { return {{"name", collectionName_}}; }
    void start() override;
    void retry() override { PUT(); }
    std::vector<std::shared_ptr<Operation>> findDependencies(const std::vector<std::shared_ptr<Operation>>& operations) override;
    HttpSession::Failure failureBlock() override;

    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;

private:
    void rollback();

    const ObjectID collectionMID_;
    const std::string collectionName_;
    const std::string oldName_;
    const std::string oldFilename_;
};

}  // namespace quorvia
