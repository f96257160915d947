#pragma once

#include "CoreLib/VFS/PathHandlers/PathHandler.h"

namespace quorvia {

// Dot entries directly below the root and everything inside them: refused.
class PHFilter : public PathHandler {
public:
    using PathHandler::PathHandler;
    bool shouldHandlePath(const std::string& path) override { return matches(path); }
    bool shouldHandleContentForPath(const std::string& path) override { return matches(path); }

private:
    static bool matches(const std::string& path) { return path.starts_with("/."); }
};

}  // namespace quorvia
