#pragma once

#include "CoreLib/Base/DrivePath.h"
#include "CoreLib/Persistence/DBNode.h"
#include "CoreLib/Persistence/GenericDao.h"

#include <functional>
#include <string>
#include <unordered_map>

namespace quorvia {

// Collections, folders and files together.
class NodeDao : public EntityDao<DBNode> {
public:
    NodeDao() = default;
    explicit NodeDao(std::shared_ptr<ManagedObjectContext> moc) : EntityDao(std::move(moc)) {}

    // Desired status 1 and not marked for deletion.
    List findSynced();
    List findDesiredForSync();

    // The drive's cache from mount-relative paths to nodes.
    using PathIndex = std::unordered_map<std::string, std::shared_ptr<DBNode>>;

    // Deletions the drive has started and the server has not confirmed yet. Installed by the
    // drive; without it nothing counts as pending.
    struct PendingDeletes {
        std::function<bool(const std::string& entityID)> containsRequestWithEntityID;
        std::function<bool(const DBNode& node)> containsPureDeleteCommandForNode;
    };
    static void setPendingDeletes(PendingDeletes checks);

    // The node at a path of the mounted drive ("/" tenant folder, then the names down to it),
    // fetched through `dao` (which picks the node kind); not a node being deleted or below a
    // container marked for deletion. A hit is stored in `index` under the given path.
    static std::shared_ptr<DBNode> findByPath(const DrivePath& path, PathIndex* index, GenericDao& dao);
    static std::shared_ptr<DBNode> findByPath(const std::string& path, PathIndex* index, GenericDao& dao)
    {
        return findByPath(DrivePath(path), index, dao);
    }
    // The same without the tests on ancestors and pending deletions, and without an index.
    static std::shared_ptr<DBNode> evenDeletedFindByPath(const DrivePath& path, GenericDao& dao);
    static std::shared_ptr<DBNode> evenDeletedFindByPath(const std::string& path, GenericDao& dao)
    {
        return evenDeletedFindByPath(DrivePath(path), dao);
    }
    // Any record still at the path, also one marked for deletion whose delete the server has
    // not confirmed (the drive hides the name, the mirror still holds it) unless `withRemoved` is false.
    static std::shared_ptr<DBNode> anyRecordAtPath(const DrivePath& path, GenericDao& dao, bool withRemoved = true);

private:
    // The nodes at the path, oldest first; containers on the way not marked for deletion when
    // `liveAncestors`, the nodes themselves not marked unless `withMarked`.
    static std::vector<std::shared_ptr<DBNode>> candidates(const DrivePath& path, GenericDao& dao, bool liveAncestors,
                                                           bool withMarked = false);
    // The nodes named `name` directly below `parent`, oldest first.
    static std::vector<std::shared_ptr<DBNode>> childrenNamed(const std::shared_ptr<DBNode>& parent,
                                                              const std::string& name, GenericDao& dao);
};

}  // namespace quorvia
