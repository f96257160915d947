#pragma once

#include "CoreLib/Persistence/DBLock.h"
#include "CoreLib/Persistence/GenericDao.h"

namespace quorvia {

// DBLock records (tenant store; lock kinds are found or made with getExistingOrNew).
class LockDao : public EntityDao<DBLock> {
public:
    LockDao() = default;
    explicit LockDao(std::shared_ptr<ManagedObjectContext> moc) : EntityDao(std::move(moc)) {}
};

}  // namespace quorvia
