/*
 * Passes the choice to keep an item offline, or its release, to the sync manager call that fits
 * the item's concrete class. Other kinds of node are ignored.
 */
#include "CoreLib/DataProvider/Root/OfflineChoice.h"

#include "CoreLib/Base/Services/SyncManagerService.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"

namespace quorvia {

void OfflineChoice::keep(const std::shared_ptr<DBNode>& node, SyncManagerService* sync)
{
    if (auto file = std::dynamic_pointer_cast<DBFile>(node)) {
        if (sync)
            sync->syncFile(file);
    } else if (auto folder = std::dynamic_pointer_cast<DBFolder>(node)) {
        if (sync)
            sync->syncFolder(folder->entityID(), true);
    } else if (auto collection = std::dynamic_pointer_cast<DBCollection>(node)) {
        collection->markChosen();
        if (sync)
            sync->syncCollection(collection->entityID());
    }
}

void OfflineChoice::release(const std::shared_ptr<DBNode>& node, SyncManagerService* sync, StatusEffectsService& effects)
{
    // A file's record is not touched here, so without a sync manager its release does nothing.
    if (auto file = std::dynamic_pointer_cast<DBFile>(node)) {
        if (sync)
            sync->unsyncFile(file);
        return;
    }
    auto container = std::dynamic_pointer_cast<DBIFolder>(node);
    if (!container)
        return;
    // This comes before the check of the sync manager, so that a container is released in the
    // mirror even when there is none. The calls below then pick folder or collection by its class.
    container->unsync(effects);
    if (!sync)
        return;
    if (std::dynamic_pointer_cast<DBFolder>(container))
        sync->unsyncFolder(container->entityID());
    else if (std::dynamic_pointer_cast<DBCollection>(container))
        sync->unsyncCollection(container->entityID());
}

}  // namespace quorvia
