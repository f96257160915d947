#include "CoreLib/Persistence/DBNode.h"

#include "CoreLib/Persistence/DBIFolder.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <algorithm>

namespace quorvia {

FetchRequest DBNode::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

std::shared_ptr<DBIFolder> DBNode::parent() const { return related<DBIFolder>("parent"); }

void DBNode::setParent(const std::shared_ptr<DBIFolder>& parent) { setRelatedObject("parent", parent); }

std::string DBNode::tenantID() const
{
    auto context = managedObjectContext();
    return context ? context->tenantID() : std::string();
}

bool DBNode::explicitlySyncedOrMixed() const
{
    int status = desiredSyncStatus();
    return status == DesiredSyncStatusSynced || status == DesiredSyncStatusMixed;
}

bool DBNode::hasSyncedAncestor() const
{
    for (const auto& a : ancestors())
        if (a->desiredSyncStatus() == DesiredSyncStatusSynced)
            return true;
    return false;
}

std::vector<std::shared_ptr<DBIFolder>> DBNode::ancestors() const
{
    std::vector<std::shared_ptr<DBIFolder>> chain;
    for (auto p = parent(); p; p = p->parent()) {
        // A cycle in the stored tree must not hang the caller.
        if (std::find(chain.begin(), chain.end(), p) != chain.end() || p.get() == this)
            break;
        chain.push_back(p);
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

std::optional<std::string> DBNode::path() const
{
    std::string out;
    for (const auto& a : ancestors()) {
        auto name = a->optionalFilename();
        if (!name)
            return std::nullopt;
        out += "/" + *name;
    }
    auto name = optionalFilename();
    if (!name)
        return std::nullopt;
    return out + "/" + *name;
}

}  // namespace quorvia
