/*
 * Queries collections and folders together as containers and resets their sync status. Whether a
 * collection needs opt-in is asked of each object, so that filter runs in memory after the fetch;
 * queries that do not go through filterOutOptInCollections keep such collections.
 */
#include "CoreLib/Persistence/IFolderDao.h"

#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/MirrorTypes.h"

namespace quorvia {

namespace {

Predicate rootNotDeleted() { return Predicate::equal("root", V(true)) && Predicate::equal("markedForDeletion", V(false)); }

}  // namespace

IFolderDao::List IFolderDao::findRoot() { return fetchWithPredicate(Predicate::equal("root", V(true))).value_or(List{}); }

IFolderDao::List IFolderDao::findRootVisible() { return filterOutOptInCollections(rootNotDeleted()); }

IFolderDao::List IFolderDao::findRootVisibleSortedByFilename()
{
    return fetchWithPredicate(rootNotDeleted(), {SortDescriptor{"filename", true, true}}).value_or(List{});
}

IFolderDao::List IFolderDao::findRootSyncedOrMixed()
{
    // Desired status 0 is the unsynced one, so every other value passes as synced or mixed.
    return filterOutOptInCollections(rootNotDeleted() && Predicate::notEqual("desiredSyncStatus", V(0)));
}

IFolderDao::List IFolderDao::filterOutOptInCollections(const Predicate& predicate)
{
    List out;
    for (auto& container : fetchWithPredicate(predicate).value_or(List{})) {
        // The cast is null for plain folders, which therefore pass the filter.
        auto collection = std::dynamic_pointer_cast<DBCollection>(container);
        if (collection && collection->needsOptIn())
            continue;
        out.push_back(container);
    }
    return out;
}

IFolderDao::List IFolderDao::findSyncedOrMixed()
{
    return fetchWithPredicate(Predicate::notEqual("desiredSyncStatus", V(0)) && Predicate::equal("markedForDeletion", V(false)))
        .value_or(List{});
}

IFolderDao::List IFolderDao::containersWithNewEntityID()
{
    // A container still to be created on the server is recognised by the kNew prefix of its
    // entityID.
    return fetchWithPredicate(Predicate::equal("markedForDeletion", V(false)) && Predicate::beginsWith("entityID", kNew),
                              {SortDescriptor{"dateCreated", true, false}})
        .value_or(List{});
}

void IFolderDao::unsyncAll()
{
    // The list is complete before the first change, so resetting statuses cannot disturb the loop.
    // Containers marked for deletion are not in it and keep their desired status.
    for (auto& container : findSyncedOrMixed())
        container->setDesiredSyncStatus(DesiredSyncStatusUnsynced);
}

void IFolderDao::updateCurrentSyncStatusWhereNeeded(StatusEffectsService& effects)
{
    for (auto& container : findAll())
        if (!container->explicitlySyncedOrMixed() && !container->hasSyncedAncestor())
            container->setCurrentSyncStatus(CurrentSyncStatusUnsynced, effects);
    // One save after the loop covers all changes; it throws on failure.
    saveToPersistentStore();
}

}  // namespace quorvia
