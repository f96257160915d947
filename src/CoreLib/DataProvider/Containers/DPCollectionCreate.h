#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "Platform/ObjectID.h"

namespace quorvia {

// Creates on the server a collection the user made on the drive, and writes the server's
// identifier over the record's local "new_" one.
class DPCollectionCreate : public DPUnit {
public:
    DPCollectionCreate(ObjectID collectionMID, std::string collectionName);

    const ObjectID& collectionMID() const { return collectionMID_; }
    const std::string& collectionName() const { return collectionName_; }

    std::string path() const override { return "collections"; }
    nlohmann::json params() const override { return {{"name", collectionName_}}; }
    void start() override;
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;

protected:
    std::string details() const override;

private:
    void fail(const std::string& error);

    const ObjectID collectionMID_;
    const std::string collectionName_;
};

}  // namespace quorvia
