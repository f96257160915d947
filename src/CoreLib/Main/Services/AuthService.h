#pragma once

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
};

}  // namespace quorvia
