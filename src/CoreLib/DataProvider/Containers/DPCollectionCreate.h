#pragma once

#include "CoreLib/DataProvider/Containers/DPContainerCreate.h"

namespace quorvia {

// Creates on the server a collection the user made on the drive, and writes the server's
// identifier over the record's local "new_" one.
class DPCollectionCreate : public DPContainerCreate {
public:
    DPCollectionCreate(ObjectID collectionMID, std::string collectionName);

    const ObjectID& collectionMID() const { return containerMID(); }
    const std::string& collectionName() const { return name(); }

    std::string path() const override { return "collections"; }
    nlohmann::json params() const override { return {{"name", name()}}; }
    void start() override;
    HttpSession::Failure failureBlock() override;

protected:
    std::string details() const override;
    void created(const std::string& serverID) override;
    void creationFailed(const std::string& error) override;
};

}  // namespace quorvia
