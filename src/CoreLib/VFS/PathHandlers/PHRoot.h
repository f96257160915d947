#pragma once

#include "CoreLib/VFS/PathHandlers/PathHandler.h"

#include <mutex>

namespace quorvia {

// The root "/": a folder dated with the sign-in. Answers without touching the mirror, so a
// stat of the mount folder itself is safe from any thread.
class PHRoot : public PathHandler {
public:
    using PathHandler::PathHandler;
    bool shouldHandlePath(const std::string& path) override { return path == "/"; }
    std::optional<FileAttributes> attributesOfItemAtPath(const UserFileSystemCall& call, const std::string& path,
                                                         const UserFileSystemHandle* userData,
                                                         Error* error) override;
    FileAttributes::Date creationDate();

private:
    std::once_flag once_;
    FileAttributes::Date creationDate_;
};

}  // namespace quorvia
