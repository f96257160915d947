#pragma once

#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/GenericDao.h"

namespace quorvia {

class FolderDao : public EntityDao<DBFolder> {
public:
    FolderDao() = default;
    explicit FolderDao(std::shared_ptr<ManagedObjectContext> moc) : EntityDao(std::move(moc)) {}

    // Folders that became children but still carry the root flag.
    List findNoLongerRootFolders();
    // Root folders not marked for deletion.
    List findRootVisible();
};

}  // namespace quorvia
