#pragma once

#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/GenericDao.h"

namespace quorvia {

// DBAccount records (general store; no queries of its own).
class AccountDao : public EntityDao<DBAccount> {
public:
    AccountDao() = default;
    explicit AccountDao(std::shared_ptr<ManagedObjectContext> moc) : EntityDao(std::move(moc)) {}
};

}  // namespace quorvia
