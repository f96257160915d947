/*
 * Removing an account runs in a fixed order. The tenant identifiers are read from the account's
 * record first, because each later step works from them. Then each tenant's service is torn down
 * and dropped from the registry, the sign-in service drops their clients, the database folders are
 * deleted, and last the records leave the general store.
 */
#include "CoreLib/App/AccountManager.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/DeleteUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"

namespace quorvia {

AccountManager::AccountManager() : registry_(ServiceRegistry::shared()) {}

AccountManager::AccountManager(ServiceRegistry& registry) : registry_(registry) {}

void AccountManager::removeAccount(const std::string& accountID)
{
    QV_LOG_INFO(kLogContextCore, "Removing account: {}", X(accountID));
    auto general = GeneralStore::daoOf(registry_);
    auto account = general ? general->account().findByID(accountID) : nullptr;
    // Stays empty when the general store or the account is absent; the tenant loops then do
    // nothing, and with a store present only its save runs.
    std::vector<std::string> tenantIDs;
    if (account)
        for (const auto& tenant : account->tenants())
            tenantIDs.push_back(tenant->entityID());

    for (const auto& tenantID : tenantIDs) {
        auto service = registry_.tenant(tenantID);
        if (service)
            service->tearDown();
        // The cast gives null for a missing service and for one of another type, such as
        // ScriptedTenantManager, so releaseStore is reached only on a TenantManager.
        if (auto manager = std::dynamic_pointer_cast<TenantManager>(service))
            manager->releaseStore();
        registry_.removeTenant(tenantID);
    }
    if (!tenantIDs.empty())
        if (auto auth = registry_.authManager())
            auth->removeClients(tenantIDs);
    // Only now, with nothing holding the stores open, do the folders go.
    for (const auto& tenantID : tenantIDs)
        DeleteUtil::deleteDatabaseForTenant(tenantID);

    if (general) {
        // The account's tenants go with it: a tenant record left behind would show a tenant
        // nobody is signed in to.
        for (const auto& tenantID : tenantIDs)
            if (auto tenant = general->tenant().findByID(tenantID))
                general->tenant().deleteObject(tenant, false);
        if (account)
            general->account().deleteObject(account, true);
        else
            general->save();
    }
}

}  // namespace quorvia
