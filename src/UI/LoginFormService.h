#pragma once

#include "CoreLib/Login/LoginController.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class ServiceRegistry;

// The steps of the sign-in form that the sign-in view drives (see `LoginController`).
class LoginFormService {
public:
    virtual ~LoginFormService() = default;
    // Returns at once; the completion runs on the main thread with the cookie, or nothing.
    virtual void performSSLPinningAndGetCookie(std::function<void(std::optional<std::string>)> completion) = 0;
    // Block; never on the main thread. E-mail and password come form-encoded.
    virtual LoginResponse loginWith(const std::string& email, const std::string& password, const std::string& cookie) = 0;
    virtual LoginResponse loginWithTwoFactorCode(const std::string& code, const std::string& cookie) = 0;
};

// The form of the authentication server that the registry's configuration names, fetched on the
// authentication manager's session.
class ConfiguredLoginForm : public LoginFormService {
public:
    explicit ConfiguredLoginForm(ServiceRegistry& registry) : registry_(registry) {}

    void performSSLPinningAndGetCookie(std::function<void(std::optional<std::string>)> completion) override;
    LoginResponse loginWith(const std::string& email, const std::string& password, const std::string& cookie) override;
    LoginResponse loginWithTwoFactorCode(const std::string& code, const std::string& cookie) override;

private:
    LoginEndpoints endpoints();

    ServiceRegistry& registry_;
};

}  // namespace quorvia
