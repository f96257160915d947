#pragma once

#include <optional>
#include <string>

#include <httplib.h>

#include "RefServer/ServerContext.h"

namespace quorvia::refserver {

// The authentication server: the sign-in form (cookie, credentials, second factor, grant,
// code in the final redirect), the redirect page and the OAuth2 token endpoint.
class AuthRoutes {
public:
    explicit AuthRoutes(ServerContext& context) : context_(context) {}

    // `path` is relative to the authentication address: "login" or "token".
    void handle(const httplib::Request& request, httplib::Response& response, const std::string& path, Json& journal);
    // The redirect URI's page, "/oauth/" on the authentication host.
    void redirectPage(httplib::Response& response);

private:
    // The client named by a valid "Authorization: Basic" header, or nullopt.
    std::optional<OAuthClient> clientFromBasic(const httplib::Request& request) const;
    bool redirectAllowed(const OAuthClient& client, const std::string& uri) const;
    void loginPage(const httplib::Request& request, httplib::Response& response);
    void loginPost(const httplib::Request& request, httplib::Response& response, Json& journal);
    void token(const httplib::Request& request, httplib::Response& response, Json& journal);

    ServerContext& context_;
};

}  // namespace quorvia::refserver
