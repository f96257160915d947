#include "CoreLib/Persistence/DAOGeneral.h"

#include "CoreLib/Base/WriteFailureNotice.h"
#include "CoreLib/Persistence/ContextStoreAdditions.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "Platform/Log.h"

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
    if (!pTenant_)
        pTenant_ = std::make_unique<TenantDao>(store_->persistentStoreManagedObjectContext());
    return *pTenant_;
}

bool DAOGeneral::save()
{
    Error error;
    if (saveToPersistentStore(store_->mainQueueManagedObjectContext(), &error)) {
        WriteFailureNotice::succeeded(WriteFailureNotice::Kind::Store);
        return true;
    }
    if (!error.domain.empty()) {
        QV_LOG_ERROR(kLogContextPersistence, "Error saving main context: {}", error.description());
        WriteFailureNotice::failed(WriteFailureNotice::Kind::Store, error.message);
    }
    return false;
}

}  // namespace quorvia
