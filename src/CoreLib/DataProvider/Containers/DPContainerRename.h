#pragma once

#include "CoreLib/DataProvider/Containers/DPContainerUnit.h"

namespace quorvia {

// Renames on the server a container the user renamed on the drive; a refused rename is undone
// in the mirror by the subclass.
class DPContainerRename : public DPContainerUnit {
public:
    const std::string& newName() const { return name(); }

    // Main thread: the record's identifier as it is when the request is built.
    std::string path() const override;
    nlohmann::json params() const override { return {{"name", name()}}; }
    void start() override;
    void retry() override { PUT(); }
    HttpSession::Failure failureBlock() override;

protected:
    using DPContainerUnit::DPContainerUnit;

    // Main thread: the service refused the rename; done() follows.
    virtual void refused(const std::string& error) = 0;
};

}  // namespace quorvia
