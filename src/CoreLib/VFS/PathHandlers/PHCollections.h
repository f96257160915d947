/*
 * Narrows PHNode to one level of the drive and replaces its operations there, adding no fields, so
 * what lasts between calls lives in the base class and the drive. A move is checked here and then
 * handed back to PHNode unless the item is a collection.
 */
#pragma once

#include "CoreLib/VFS/PathHandlers/PHNode.h"

namespace quorvia {

// The items of a tenant folder (collections and top-level shared folders), and the listing of
// a tenant folder.
class PHCollections : public PHNode {
public:
    using PHNode::PHNode;
    bool shouldHandlePath(const std::string& path) override;
    bool shouldHandleContentForPath(const std::string& path) override;
    bool moveItemAtPath(const UserFileSystemCall& call, const std::string& source, const std::string& destination,
                        Error* error) override;
    bool renameItemAtPath(const UserFileSystemCall& call, const std::string& source, const std::string& destination,
                          Error* error) override;
    // Success means that the folder is gone from the drive, not from the server, whose removal is
    // queued. Visible children give ENOTEMPTY, an archived collection EACCES, and a refused change
    // EBUSY.
    bool removeDirectoryAtPath(const UserFileSystemCall& call, const std::string& path, Error* error) override;
    bool createDirectoryAtPath(const UserFileSystemCall& call, const std::string& path,
                               const FileAttributes& attributes, Error* error) override;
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
