/*
 * Answers what depends on a folder's place in the tree: below a parent it takes siblings and owner
 * from there, at the top it has the other top-level containers as siblings and no owner.
 */
#include "CoreLib/Persistence/DBFolder.h"

#include "CoreLib/Persistence/DBCollection.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

FetchRequest DBFolder::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

std::vector<std::shared_ptr<DBNode>> DBFolder::siblings() const
{
    if (parent())
        return DBIFolder::siblings();
    return otherTopLevelContainers();
}

std::optional<std::string> DBFolder::nodeOwner() const
{
    if (!parent())
        return std::nullopt;
    auto top = rootNode();
    return top ? top->nodeOwner() : std::nullopt;
}

bool DBFolder::belongsToArchivedCollection() const
{
    auto collection = std::dynamic_pointer_cast<DBCollection>(rootNode());
    // The two pointers differ in type and are compared as their common base DBIFolder.
    return collection && collection.get() != static_cast<const DBIFolder*>(this) && collection->isArchived();
}

}  // namespace quorvia
