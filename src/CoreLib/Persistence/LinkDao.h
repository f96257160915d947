#pragma once

#include "CoreLib/Persistence/DBLink.h"
#include "CoreLib/Persistence/GenericDao.h"

namespace quorvia {

// DBLink records (tenant store; no queries of its own).
class LinkDao : public EntityDao<DBLink> {
public:
    LinkDao() = default;
    explicit LinkDao(std::shared_ptr<ManagedObjectContext> moc) : EntityDao(std::move(moc)) {}
};

}  // namespace quorvia
