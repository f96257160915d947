#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class Configuration;
class HttpSession;

// The outcome of one step of the sign-in form: exactly one field is set.
struct LoginResponse {
    std::string authCode;             // the grant step found an authorization code
    bool wantsTwoFactorAuth = false;  // the credentials were answered with the second-factor page
    bool invalidCredentials = false;  // a transport error, no answer, or no code in the final address
};

// Where the sign-in form lives and who the client is; taken from the configuration.
struct LoginEndpoints {
    std::string loginURL;     // the sign-in page, target of the form posts
    std::string redirectURI;  // the registered redirect; the code arrives below it
    std::string clientID;
    std::string trustedCAFile;

    static LoginEndpoints fromConfiguration(Configuration& configuration);
};

// Drives the authentication server's sign-in form without showing a page: cookie, credentials,
// second factor, grant, and the authorization code of the final redirect. Keeps no state; the
// caller holds the cookie between the steps.
class LoginController {
public:
    using CookieCompletion = std::function<void(std::optional<std::string> cookie)>;

    // Step 1 on the authentication session (`authClient`): fetches the sign-in page for its
    // "Set-Cookie" value. Returns at once; the completion runs on the main thread, with nothing
    // when there was no answer or no cookie. Certificates are checked as for every request.
    static void performSSLPinningAndGetCookie(const std::shared_ptr<HttpSession>& authClient,
                                              const LoginEndpoints& endpoints, CookieCompletion completion);

    // Step 2 (credentials), then step 4 (grant) unless a second factor is asked for. The e-mail
    // address and the password are given form-encoded (`formEncoded`). Blocks; never on main.
    static LoginResponse loginWith(const LoginEndpoints& endpoints, const std::string& email,
                                   const std::string& password, const std::string& cookie);
    // Step 3 (second-factor code, trimmed by the caller), then step 4. Blocks; never on main.
    static LoginResponse loginWithTwoFactorCode(const LoginEndpoints& endpoints, const std::string& code,
                                                const std::string& cookie);
    // Step 4 (grant). Blocks; never on main.
    static LoginResponse continueLoginWithGrant(const LoginEndpoints& endpoints, const std::string& cookie);

    // The form encoding of a field value: the characters of `kLoginFormEscapeChars`, control
    // characters and every byte of a character outside ASCII become "%" and two upper-case
    // hexadecimal digits, so that UTF-8 text arrives unchanged.
    static std::string formEncoded(const std::string& value);

    // The authorization code of the final address: the decoded "code" query parameter, and
    // only when the address lies under the redirect URI. Empty otherwise.
    static std::string authorizationCode(const std::string& finalURL, const std::string& redirectURI);
};

}  // namespace quorvia
