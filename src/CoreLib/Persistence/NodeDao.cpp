/*
 * Resolves drive paths to node records. candidates walks down from the top containers, one parent
 * and name lookup per level; findByPath skips that walk when its index already holds the parent,
 * and then passes over nodes whose deletion is pending. Containers on the way are fetched from the
 * DAO's context, but the last name through the DAO itself, so the DAO passed in decides which kind
 * of node can be found. Several records can share a path; they are sorted by primary key and the
 * first acceptable one is returned.
 */
#include "CoreLib/Persistence/NodeDao.h"

#include "CoreLib/Persistence/DBIFolder.h"

#include <algorithm>
#include <mutex>

namespace quorvia {

namespace {

// Held only to replace or copy the checks, not while they run.
std::mutex pendingMutex;
NodeDao::PendingDeletes pendingDeletes;  // guarded by pendingMutex

// The nodes named `name` that `parentPredicate` places, not marked for deletion unless `withMarked`.
void appendNamed(const Predicate& parentPredicate, const std::string& name, GenericDao& dao,
                 std::vector<std::shared_ptr<DBNode>>& found, bool withMarked = false)
{
    auto predicate = parentPredicate && Predicate::equal("filename", V(name));
    if (!withMarked)
        predicate = predicate && Predicate::equal("markedForDeletion", V(false));
    // A failed fetch adds nothing, so to the callers it looks the same as a name that is not
    // there.
    auto objects = dao.fetchObjects(predicate);
    for (auto& o : objects.value_or(GenericDao::Objects{}))
        if (auto node = std::dynamic_pointer_cast<DBNode>(o))
            found.push_back(std::move(node));
}

void sortByPrimaryKey(std::vector<std::shared_ptr<DBNode>>& nodes)
{
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a->primaryKey() < b->primaryKey(); });
}

}  // namespace

NodeDao::List NodeDao::findSynced()
{
    // 1 is DesiredSyncStatusSynced; a container with mixed content has -1 and is not in the list.
    return fetchWithPredicate(Predicate::equal("desiredSyncStatus", V(1)) && Predicate::equal("markedForDeletion", V(false)))
        .value_or(List{});
}

NodeDao::List NodeDao::findDesiredForSync() { return findSynced(); }

// Replaces both checks together. An empty function counts as no check, so a default PendingDeletes
// switches them off.
void NodeDao::setPendingDeletes(PendingDeletes checks)
{
    std::lock_guard lock(pendingMutex);
    pendingDeletes = std::move(checks);
}

std::vector<std::shared_ptr<DBNode>> NodeDao::candidates(const DrivePath& path, GenericDao& dao, bool liveAncestors,
                                                        bool withMarked)
{
    // From the top container down, one indexed lookup (parent, name) per level, instead of
    // walking the ancestors of every node anywhere that has the last name.
    const auto& names = path.names();
    std::vector<std::shared_ptr<DBNode>> found;
    // A path with fewer than two names reaches no further than the tenant folder, which has no
    // node here.
    if (names.size() < 2)
        return found;
    auto context = dao.moc();
    if (!context)
        return found;
    auto below = [](const std::shared_ptr<ManagedObject>& parent) {
        return parent ? Predicate::relatesTo("parent", parent->primaryKey()) : Predicate::isNil("parent");
    };
    // names[0] is the tenant folder; containers on the way, then the node itself through `dao`.
    std::vector<std::shared_ptr<ManagedObject>> level{nullptr};
    // The single null parent stands for the top. For the names T, A, B, f the loop finds A without
    // a parent and B below A, and leaves f to the lookup after it. For T, A it does not run, and A
    // itself is looked up without a parent. A level without matches ends the walk.
    for (std::size_t k = 1; k + 1 < names.size() && !level.empty(); ++k) {
        std::vector<std::shared_ptr<ManagedObject>> next;
        // Containers can share a name, for example one marked for deletion and its successor, so
        // every match is followed down, not just the first.
        for (const auto& parent : level) {
            auto predicate = below(parent) && Predicate::equal("filename", V(std::string(names[k])));
            if (liveAncestors)
                predicate = predicate && Predicate::equal("markedForDeletion", V(false));
            FetchRequest request{DBIFolder::kEntityName, predicate, {}, 0};
            for (auto& container : context->executeFetch(request).value_or(GenericDao::Objects{}))
                next.push_back(std::move(container));
        }
        level = std::move(next);
    }
    for (const auto& parent : level)
        appendNamed(below(parent), std::string(names.back()), dao, found, withMarked);
    // The matches were collected parent by parent, so their order has to be made across all of
    // them here.
    sortByPrimaryKey(found);
    return found;
}

std::vector<std::shared_ptr<DBNode>> NodeDao::childrenNamed(const std::shared_ptr<DBNode>& parent,
                                                           const std::string& name, GenericDao& dao)
{
    std::vector<std::shared_ptr<DBNode>> found;
    appendNamed(Predicate::relatesTo("parent", parent->primaryKey()), name, dao, found);
    sortByPrimaryKey(found);
    return found;
}

std::shared_ptr<DBNode> NodeDao::findByPath(const DrivePath& drivePath, PathIndex* index, GenericDao& dao)
{
    // A container the index already holds is where the walk down would arrive: one lookup
    // below it instead of one per level.
    const std::string& path = drivePath.string();
    std::shared_ptr<DBNode> knownParent;
    const auto slash = path.find_last_of('/');
    // For "/T/A/f" the key is "/T/A" and the name "f". A slash at position 0 would leave an empty
    // key, and one at the end an empty name; both go to the full walk.
    if (index && slash != std::string::npos && slash > 0 && slash + 1 < path.size())
        if (auto hit = index->find(path.substr(0, slash)); hit != index->end()) {
            const auto& parent = hit->second;
            // The index can hold a node whose record has since been deleted or has lost its
            // context. Such a parent, or one newly inserted or marked for deletion, is not used,
            // and the walk starts from the top instead.
            if (parent && !parent->isInserted() && !parent->isDeleted() && !parent->isInvalidated() &&
                parent->managedObjectContext() &&
                std::dynamic_pointer_cast<DBIFolder>(parent) && !parent->markedForDeletion())
                knownParent = parent;
        }
    auto nodes = knownParent ? childrenNamed(knownParent, path.substr(slash + 1), dao) : candidates(drivePath, dao, true);
    PendingDeletes checks;
    {
        std::lock_guard lock(pendingMutex);
        // Copied so that the checks run without the lock: one that calls setPendingDeletes would
        // otherwise block on itself.
        checks = pendingDeletes;
    }
    for (auto& node : nodes) {
        // Goes on to the next candidate instead of giving up, so a newer record of the same name
        // is found while the older one is still being deleted.
        if (checks.containsRequestWithEntityID && checks.containsRequestWithEntityID(node->entityID()))
            continue;
        if (checks.containsPureDeleteCommandForNode && checks.containsPureDeleteCommandForNode(*node))
            continue;
        // Only hits are stored. A miss leaves the index as it was, including an older entry for
        // this path.
        if (index)
            (*index)[path] = node;
        return node;
    }
    return nullptr;
}

std::shared_ptr<DBNode> NodeDao::evenDeletedFindByPath(const DrivePath& path, GenericDao& dao)
{
    // Only the containers on the way may be marked for deletion here; a node that is itself marked
    // is still left out, because `withMarked` stays false.
    auto nodes = candidates(path, dao, false);
    return nodes.empty() ? nullptr : nodes.front();
}

std::shared_ptr<DBNode> NodeDao::anyRecordAtPath(const DrivePath& path, GenericDao& dao, bool withRemoved)
{
    // With `withRemoved` a marked record competes with a live one of the same name, and the older
    // of the two is returned.
    auto nodes = candidates(path, dao, false, withRemoved);
    return nodes.empty() ? nullptr : nodes.front();
}

}  // namespace quorvia
