#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <memory>
#include <string>

namespace quorvia {

class AuthManager;

// Renews one tenant's tokens with the refresh-token grant. Transport failures and refusals
// other than 401 are sent again every second until an answer comes; a 401 falls back to a token
// swap, whose outcome becomes this operation's. At most one per tenant is in flight.
class DPRefreshToken : public DPUnit {
public:
    static constexpr double kRepeatInterval = 1.0;

    DPRefreshToken(std::weak_ptr<AuthManager> manager, std::string tenantID);

    const std::string& refreshedTenantID() const { return tenantID_; }

    void start() override;
    std::string path() const override { return "token"; }
    // Reads the tenant's record: main thread.
    nlohmann::json params() const override;
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;

private:
    std::shared_ptr<DPRefreshToken> self();
    void stored(const nlohmann::json& answer);
    void fallBackToSwap();

    const std::weak_ptr<AuthManager> manager_;
    const std::string tenantID_;
};

}  // namespace quorvia
