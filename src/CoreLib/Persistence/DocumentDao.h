#pragma once

#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/GenericDao.h"

namespace quorvia {

class DocumentDao : public EntityDao<DBDocument> {
public:
    DocumentDao() = default;
    explicit DocumentDao(std::shared_ptr<ManagedObjectContext> moc) : EntityDao(std::move(moc)) {}

    // Documents with a server version in conflict.
    List findConflicted();
};

}  // namespace quorvia
