#pragma once

#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/GenericDao.h"

namespace quorvia {

class CollectionDao : public EntityDao<DBCollection> {
public:
    CollectionDao() = default;
    explicit CollectionDao(std::shared_ptr<ManagedObjectContext> moc) : EntityDao(std::move(moc)) {}

    // The first collection with that drive name that is not marked for deletion.
    Ptr findByFilename(const std::string& filename);
};

}  // namespace quorvia
