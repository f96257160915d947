#pragma once

#include "CoreLib/VFS/PathHandlers/PathHandler.h"

namespace quorvia {

// Moves of items between containers. Until moves are built, every move is refused with the
// general refusal, so nothing on the drive changes place without reaching the server.
class PHNode : public PathHandler {
public:
    using PathHandler::PathHandler;
    bool moveItemAtPath(const std::string& source, const std::string& destination, Error* error) override;

    // Whether the mirror holds an item at the path, also one that the drive hides (a pending
    // removal, a creation the timeline has not repeated yet).
    bool mirrorHasItemAtPath(const std::string& path, Error* error);
};

}  // namespace quorvia
