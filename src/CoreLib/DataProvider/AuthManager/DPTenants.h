#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace quorvia {

class AuthManager;
class DBAccount;
class DBTenant;
struct Notification;

// Fetches the signed-in account's tenants and writes them into the general store: the account,
// one record per tenant with the user's data within it, validity, the drive folder name and, in
// the sign-in, the sign-in's tokens for the default tenant. Makes the manager of every new valid
// tenant, asks a token for every valid tenant without one (outside the sign-in) and probes the
// tenants blocked by two-factor enforcement. Any two retrievals are equal.
class DPTenants : public DPUnit {
public:
    DPTenants(std::weak_ptr<AuthManager> manager, bool partOfLoginProcess);
    ~DPTenants() override;

    bool partOfLoginProcess() const { return partOfLoginProcess_; }

    std::string path() const override { return "tenants"; }
    void retry() override { GET(); }
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;
    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;

    // Main thread; public for the tests of the store updates.
    void processResponse(const nlohmann::json& answer);
    // No account stored yet and no candidate that is neither expired nor a guest.
    bool allTenantsExpiredOnInitialLogin(const nlohmann::json& candidates);
    std::shared_ptr<DBAccount> createAccountIfNeededFor(const nlohmann::json& answer);
    bool fetchTokensForNewTenants();
    void checkTenantTokenValidityIfNeededFor(DBTenant& tenant);
    // A sign-in's tokens for a tenant already stored (the same person) replace its tokens.
    void renewTokensOfStoredTenant(const std::string& tenantID, const nlohmann::json& candidates);

private:
    std::shared_ptr<DPTenants> self();
    void didSwapToken(const Notification& notification);
    void didFailToSwapToken(const Notification& notification);
    void finishWaiting();
    void succeed(UserInfo userInfo);

    const std::weak_ptr<AuthManager> manager_;
    const bool partOfLoginProcess_;
    // Main thread only: the tenants whose swap this retrieval waits for, by the swap's identifier.
    std::map<std::string, std::string> tenantsForTokenSwap_;
};

}  // namespace quorvia
