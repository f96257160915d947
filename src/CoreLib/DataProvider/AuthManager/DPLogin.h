#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <memory>
#include <string>

namespace quorvia {

class AuthManager;
class OperationQueue;
class QVHTTPSessionManager;

// The sign-in: the authorization-code grant, the account's tenants, then a token swap for every
// further tenant side by side; ends with `kLoginSuccessNotification` or `kLoginFailNotification`.
// Issues no request itself. Any two sign-ins are equal: only one is queued at a time.
// A renewal (a sign-in again while signed in) posts neither: the drive is up already, and its
// failure must not sign out, which would delete changes not sent yet.
class DPLogin : public DPUnit {
public:
    DPLogin(std::weak_ptr<AuthManager> manager, std::string code, bool renewal = false);
    ~DPLogin() override;

    void start() override;
    // Also cancels the steps under way.
    void cancel() override;
    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;

    std::shared_ptr<QVHTTPSessionManager> authClient() const { return authClient_; }
    void setAuthClient(std::shared_ptr<QVHTTPSessionManager> client) { authClient_ = std::move(client); }
    OperationQueue& oq() { return *oq_; }

private:
    void loginWithAuthCode();

    const std::weak_ptr<AuthManager> manager_;
    const std::string code_;
    const bool renewal_;
    std::shared_ptr<QVHTTPSessionManager> authClient_;
    // The sign-in's own API session; the operation's session is held weakly.
    std::shared_ptr<QVHTTPSessionManager> apiSession_;
    std::unique_ptr<OperationQueue> oq_;
};

}  // namespace quorvia
