#include "CoreLib/Persistence/NodeDao.h"

#include "CoreLib/Persistence/DBIFolder.h"

#include <mutex>

namespace quorvia {

namespace {

std::mutex pendingMutex;
NodeDao::PendingDeletes pendingDeletes;  // guarded by pendingMutex

std::string lastPathComponent(const std::string& path)
{
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return "/";
    auto start = path.find_last_of('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// "/Tenant/Folder/Doc.pdf" gives "/Folder/Doc.pdf", "/Tenant" gives "/"; none for "/".
std::optional<std::string> deletingFirstPathComponent(const std::string& path)
{
    std::vector<std::string> components;
    std::size_t i = 0;
    while (i < path.size()) {
        auto next = path.find('/', i);
        if (next == std::string::npos)
            next = path.size();
        if (next > i)
            components.push_back(path.substr(i, next - i));
        i = next + 1;
    }
    if (components.empty())
        return std::nullopt;
    std::string rest;
    for (std::size_t k = 1; k < components.size(); ++k)
        rest += "/" + components[k];
    return rest.empty() ? "/" : rest;
}

}  // namespace

NodeDao::List NodeDao::findSynced()
{
    return fetchWithPredicate(Predicate::equal("desiredSyncStatus", V(1)) && Predicate::equal("markedForDeletion", V(false)))
        .value_or(List{});
}

NodeDao::List NodeDao::findDesiredForSync() { return findSynced(); }

void NodeDao::setPendingDeletes(PendingDeletes checks)
{
    std::lock_guard lock(pendingMutex);
    pendingDeletes = std::move(checks);
}

std::vector<std::shared_ptr<DBNode>> NodeDao::candidates(const std::string& path, GenericDao& dao, std::string& pathInTenant)
{
    auto name = lastPathComponent(path);
    auto found = dao.fetchObjects(Predicate::equal("filename", V(name)) && Predicate::equal("markedForDeletion", V(false)));
    pathInTenant = deletingFirstPathComponent(path).value_or("");
    std::vector<std::shared_ptr<DBNode>> nodes;
    for (auto& o : found.value_or(GenericDao::Objects{}))
        if (auto node = std::dynamic_pointer_cast<DBNode>(o))
            nodes.push_back(std::move(node));
    return nodes;
}

std::shared_ptr<DBNode> NodeDao::findByPath(const std::string& path, PathIndex* index, GenericDao& dao)
{
    std::string pathInTenant;
    auto nodes = candidates(path, dao, pathInTenant);
    PendingDeletes checks;
    {
        std::lock_guard lock(pendingMutex);
        checks = pendingDeletes;
    }
    for (auto& node : nodes) {
        bool ancestorDeleted = false;
        for (const auto& a : node->ancestors())
            ancestorDeleted = ancestorDeleted || a->markedForDeletion();
        if (ancestorDeleted || node->path() != pathInTenant)
            continue;
        if (checks.containsRequestWithEntityID && checks.containsRequestWithEntityID(node->entityID()))
            continue;
        if (checks.containsPureDeleteCommandForNode && checks.containsPureDeleteCommandForNode(*node))
            continue;
        if (index)
            (*index)[path] = node;
        return node;
    }
    return nullptr;
}

std::shared_ptr<DBNode> NodeDao::evenDeletedFindByPath(const std::string& path, GenericDao& dao)
{
    std::string pathInTenant;
    for (auto& node : candidates(path, dao, pathInTenant))
        if (node->path() == pathInTenant)
            return node;
    return nullptr;
}

}  // namespace quorvia
