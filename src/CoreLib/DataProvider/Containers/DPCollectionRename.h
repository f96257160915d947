#pragma once

#include "CoreLib/DataProvider/Containers/DPContainerRename.h"

namespace quorvia {

// Renames on the server a collection the user renamed on the drive; a refused rename puts the
// old name and drive name back into the mirror.
class DPCollectionRename : public DPContainerRename {
public:
    DPCollectionRename(ObjectID collectionMID, std::string collectionName, std::string oldName, std::string oldFilename);

    const ObjectID& collectionMID() const { return containerMID(); }
    const std::string& collectionName() const { return name(); }
    const std::string& oldName() const { return oldName_; }
    const std::string& oldFilename() const { return oldFilename_; }

    std::vector<std::shared_ptr<Operation>> findDependencies(const QueuedOperations& queued) override;

protected:
    void refused(const std::string& error) override;

private:
    void rollback();

    const std::string oldName_;
    const std::string oldFilename_;
};

}  // namespace quorvia
