/*
 * Answers whether a collection is visible and records the choice to sync it.
 */
#include "CoreLib/Persistence/DBCollection.h"

#include "CoreLib/Persistence/DBTenant.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

FetchRequest DBCollection::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

std::vector<std::shared_ptr<DBNode>> DBCollection::siblings() const { return otherTopLevelContainers(); }

bool DBCollection::visible() const
{
    // The base class's answer comes first; failing that, a synced tenant makes the collection
    // visible. Without a tenant record the answer is no.
    if (DBIFolder::visible())
        return true;
    auto tenant = tenantRecord();
    return tenant && tenant->synced();
}

void DBCollection::markChosen()
{
    setDesiredSyncStatus(DesiredSyncStatusSynced);
    saveContextToPersistentStore();
}

}  // namespace quorvia
