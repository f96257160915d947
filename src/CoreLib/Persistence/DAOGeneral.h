#pragma once

#include "CoreLib/Persistence/AccountDao.h"
#include "CoreLib/Persistence/TenantDao.h"

#include <memory>

namespace quorvia {

class ManagedObjectStore;

// The data-access objects of the general store: on its main context, and `p_tenant` on its
// persistent-store context (used only inside that context's perform blocks). Each is made
// on first use and then kept.
class DAOGeneral {
public:
    explicit DAOGeneral(std::shared_ptr<ManagedObjectStore> store);

    AccountDao& account();
    TenantDao& tenant();
    TenantDao& p_tenant();

    // Saves the main context up to the store file; main thread. Logs a failure and answers
    // false; never raises.
    bool save();

    const std::shared_ptr<ManagedObjectStore>& store() const { return store_; }

private:
    std::shared_ptr<ManagedObjectStore> store_;
    std::unique_ptr<AccountDao> account_;
    std::unique_ptr<TenantDao> tenant_;
    std::unique_ptr<TenantDao> pTenant_;
};

}  // namespace quorvia
