/*
 * Builds data-access objects on demand over one of the store's two contexts and leaves saving to
 * saveMainContext. The store is used unchecked, so it must not be null.
 */
#include "CoreLib/Persistence/DAOGeneral.h"

#include "CoreLib/Persistence/ContextStoreAdditions.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"

namespace quorvia {

DAOGeneral::DAOGeneral(std::shared_ptr<ManagedObjectStore> store) : store_(std::move(store)) {}

AccountDao& DAOGeneral::account()
{
    if (!account_)
        account_ = std::make_unique<AccountDao>(store_->mainQueueManagedObjectContext());
    return *account_;
}

TenantDao& DAOGeneral::tenant()
{
    if (!tenant_)
        tenant_ = std::make_unique<TenantDao>(store_->mainQueueManagedObjectContext());
    return *tenant_;
}

TenantDao& DAOGeneral::p_tenant()
{
    // This slot is separate from tenant_, so the same class can serve both contexts side by side.
    if (!pTenant_)
        pTenant_ = std::make_unique<TenantDao>(store_->persistentStoreManagedObjectContext());
    return *pTenant_;
}

bool DAOGeneral::save()
{
    return saveMainContext(store_->mainQueueManagedObjectContext());
}

}  // namespace quorvia
