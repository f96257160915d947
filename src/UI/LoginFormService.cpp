/*
 * Binds the sign-in steps to the authentication server named in the registry's configuration. The
 * endpoints are built afresh for each call, and `LoginController` carries out the steps.
 */
#include "UI/LoginFormService.h"

#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/AuthClient.h"
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"

namespace quorvia {

LoginEndpoints ConfiguredLoginForm::endpoints()
{
    // The pointer is dereferenced, so the registry must hold a configuration before the first
    // step.
    return LoginEndpoints::fromConfiguration(*registry_.configuration());
}

void ConfiguredLoginForm::performSSLPinningAndGetCookie(std::function<void(std::optional<std::string>)> completion)
{
    std::shared_ptr<HttpSession> session;
    // The manager's own session is preferred; a new client stands in when there is no manager or
    // it has no session.
    if (auto manager = AuthManager::from(registry_))
        session = manager->authClient();
    if (!session)
        session = makeAuthClient(*registry_.configuration());
    LoginController::performSSLPinningAndGetCookie(session, endpoints(), std::move(completion));
}

LoginResponse ConfiguredLoginForm::loginWith(const std::string& email, const std::string& password,
                                             const std::string& cookie)
{
    return LoginController::loginWith(endpoints(), email, password, cookie);
}

LoginResponse ConfiguredLoginForm::loginWithTwoFactorCode(const std::string& code, const std::string& cookie)
{
    return LoginController::loginWithTwoFactorCode(endpoints(), code, cookie);
}

}  // namespace quorvia
