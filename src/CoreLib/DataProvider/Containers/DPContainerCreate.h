#pragma once

#include "CoreLib/DataProvider/Containers/DPContainerUnit.h"

namespace quorvia {

// Creates on the server a container the user made on the drive and writes the server's
// identifier over the record's local one.
class DPContainerCreate : public DPContainerUnit {
public:
    HttpSession::Success successBlock() final;

protected:
    using DPContainerUnit::DPContainerUnit;

    // Main thread, the record holding the server's identifier; must end in done().
    virtual void created(const std::string& serverID) = 0;
    // The creation failed: called on the main thread when the answer holds no identifier the
    // mirror can keep, and by the subclass for its own failures; must end in done().
    virtual void creationFailed(const std::string& error) = 0;
};

}  // namespace quorvia
