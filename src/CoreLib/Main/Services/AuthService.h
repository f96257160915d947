#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvia {

// What the application core needs of `AuthManager`.
class AuthService {
public:
    virtual ~AuthService() = default;
    // Signs in with an authorization code.
    virtual void login(const std::string& authorizationCode) = 0;
    virtual void tearDown() = 0;
    // Drops the per-tenant HTTP clients of these tenants.
    virtual void removeClients(const std::vector<std::string>& /*tenantIDs*/) {}
    // The user-level access token; nothing while no user is signed in. Main thread.
    virtual std::optional<std::string> tokenAccess() { return std::nullopt; }
};

}  // namespace quorvia
