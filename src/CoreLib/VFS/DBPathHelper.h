#pragma once

#include "CoreLib/Base/DrivePath.h"
#include "CoreLib/Persistence/NodeDao.h"
#include "CoreLib/VFS/DriveEnvironment.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace quorvia {

class DBFile;
class DBFolder;
class DBIFolder;
class DBNode;

// Resolves mount-relative drive paths to tenants and mirror records, with a cache of each.
// Main thread only, except `isAppleDouble`.
class DBPathHelper {
public:
    explicit DBPathHelper(DriveEnvironment environment);

    // Each question takes the path split once (DrivePath); the string forms split it for one
    // question.
    std::optional<std::string> tenantIDFromPath(const DrivePath& path);
    std::optional<std::string> collectionIDFromPath(const DrivePath& path);
    std::shared_ptr<DBIFolder> topLevelIFolderFromPath(const DrivePath& path);
    std::shared_ptr<DBIFolder> iFolderFromPath(const DrivePath& path);
    std::shared_ptr<DBNode> nodeFromPath(const DrivePath& path);
    std::shared_ptr<DBFile> fileFromPath(const DrivePath& path);
    std::shared_ptr<DBFile> evenDeletedFileFromPath(const DrivePath& path);
    std::shared_ptr<DBFolder> folderFromPath(const DrivePath& path);
    std::shared_ptr<DAOTenant> daoForPath(const DrivePath& path);

    std::optional<std::string> tenantIDFromPath(const std::string& path) { return tenantIDFromPath(DrivePath(path)); }
    std::optional<std::string> collectionIDFromPath(const std::string& path) { return collectionIDFromPath(DrivePath(path)); }
    std::shared_ptr<DBIFolder> topLevelIFolderFromPath(const std::string& path) { return topLevelIFolderFromPath(DrivePath(path)); }
    std::shared_ptr<DBIFolder> iFolderFromPath(const std::string& path) { return iFolderFromPath(DrivePath(path)); }
    std::shared_ptr<DBNode> nodeFromPath(const std::string& path) { return nodeFromPath(DrivePath(path)); }
    std::shared_ptr<DBFile> fileFromPath(const std::string& path) { return fileFromPath(DrivePath(path)); }
    std::shared_ptr<DBFile> evenDeletedFileFromPath(const std::string& path) { return evenDeletedFileFromPath(DrivePath(path)); }
    std::shared_ptr<DBFolder> folderFromPath(const std::string& path) { return folderFromPath(DrivePath(path)); }
    std::shared_ptr<DAOTenant> daoForPath(const std::string& path) { return daoForPath(DrivePath(path)); }

    void resetIndex();
    void resetIndexForPrefix(const std::string& prefix);
    void resetIndexForPath(const std::string& path);
    // A node the drive just made at `path`: indexed at once, with nothing else to forget.
    void indexNewNode(const std::string& path, const std::shared_ptr<DBNode>& node) { indexNode_[path] = node; }

    static bool isAppleDouble(const std::string& path);

    // The drive's attribute caches, cleared with the index: everything (also for a prefix), or
    // one path (then also the extended attributes that clients set there).
    struct CacheHooks {
        std::function<void()> clearAll;
        std::function<void(const std::string& path)> forgetPath;
    };
    void setCacheHooks(CacheHooks hooks) { hooks_ = std::move(hooks); }

private:
    std::shared_ptr<DBNode> cached(const std::string& path);
    template <class Record, class Dao>
    std::shared_ptr<Record> lookUp(const DrivePath& path, Dao& (DAOTenant::*dao)());

    DriveEnvironment environment_;
    CacheHooks hooks_;
    // Tenant folder name -> tenant identifier.
    std::unordered_map<std::string, std::string> indexTenants_;
    NodeDao::PathIndex indexNode_;
};

}  // namespace quorvia
