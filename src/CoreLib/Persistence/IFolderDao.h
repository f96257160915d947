#pragma once

#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/GenericDao.h"

namespace quorvia {

// Collections and folders together.
class IFolderDao : public EntityDao<DBIFolder> {
public:
    IFolderDao() = default;
    explicit IFolderDao(std::shared_ptr<ManagedObjectContext> moc) : EntityDao(std::move(moc)) {}

    // Root containers, those marked for deletion included.
    List findRoot();
    // Root containers not marked for deletion, without collections that need opt-in.
    List findRootVisible();
    // Root containers not marked for deletion by drive name (case folded), opt-in ones kept.
    List findRootVisibleSortedByFilename();
    List findRootSyncedOrMixed();
    // The fetch, without the collections that need the user's opt-in.
    List filterOutOptInCollections(const Predicate& predicate);
    List findSyncedOrMixed();
    // Containers not yet created on the server, oldest first.
    List containersWithNewEntityID();

    // Desired status 0 on every synced or mixed container; the caller saves.
    void unsyncAll();
    // Current status 0 on every container neither chosen nor below a chosen one; saves.
    void updateCurrentSyncStatusWhereNeeded(StatusEffectsService& effects);
};

}  // namespace quorvia
