#pragma once

#include "CoreLib/DataProvider/Containers/DPContainerRename.h"

namespace quorvia {

// Renames on the server a folder the user renamed on the drive; a refused rename puts the old
// name back, so that the drive, which answers from the mirror, lists it again.
class DPFolderRename : public DPContainerRename {
public:
    DPFolderRename(ObjectID folderMID, std::string oldName, std::string neuName);

    const ObjectID& folderMID() const { return containerMID(); }
    const std::string& oldName() const { return oldName_; }
    const std::string& neuName() const { return name(); }

    std::vector<std::shared_ptr<Operation>> findDependencies(const QueuedOperations& queued) override;

    // Also the same old name.
    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;

protected:
    void refused(const std::string& error) override;

private:
    const std::string oldName_;
};

}  // namespace quorvia
