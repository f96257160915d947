#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <memory>
#include <string>

namespace quorvia {

class AuthManager;

// The token-swap grant: a token of another tenant of the same account is exchanged for tokens
// of the tenant whose user is `userID`, which are stored on its record. Never retried by itself.
class DPSwapToken : public DPUnit {
public:
    DPSwapToken(std::weak_ptr<AuthManager> manager, std::string userID);

    const std::string& userID() const { return userID_; }

    void start() override;
    std::string path() const override { return "token"; }
    // Reads the general store: main thread.
    nlohmann::json params() const override;
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

private:
    std::shared_ptr<DPSwapToken> self();

    const std::weak_ptr<AuthManager> manager_;
    const std::string userID_;
};

}  // namespace quorvia
