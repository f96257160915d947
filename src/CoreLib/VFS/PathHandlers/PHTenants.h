/*
 * Declares the handler for the tenant level of the drive, which claims paths and listings by
 * separate tests. The listing test accepts the root alone, so the names of the tenants come from
 * here while the content of a tenant folder does not. Operations that are not overridden keep the
 * base class's answers.
 */
#pragma once

#include "CoreLib/VFS/PathHandlers/PathHandler.h"

namespace quorvia {

// The tenant folders directly below the root, and the listing of the root.
class PHTenants : public PathHandler {
public:
    using PathHandler::PathHandler;
    bool shouldHandlePath(const std::string& path) override;
    bool shouldHandleContentForPath(const std::string& path) override;
    bool removeDirectoryAtPath(const UserFileSystemCall& call, const std::string& path, Error* error) override;
    std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const UserFileSystemCall& call,
                                                                      const std::string& path, Error* error) override;
    std::optional<FileAttributes> attributesOfItemAtPath(const UserFileSystemCall& call, const std::string& path,
                                                         const UserFileSystemHandle* userData,
                                                         Error* error) override;
    bool setAttributes(const UserFileSystemCall& call, const FileAttributes& attributes, const std::string& path,
                       const UserFileSystemHandle* userData,
                       Error* error) override;
};

}  // namespace quorvia
