#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class Operation;

// What the application core needs of `AuthManager`.
class AuthService {
public:
    virtual ~AuthService() = default;
    // Signs in with an authorization code; returns the queued sign-in (or the one already queued).
    virtual std::shared_ptr<Operation> login(const std::string& authorizationCode) = 0;
    // Posts the logout start and queues the logout, unless one is queued; returns it.
    virtual std::shared_ptr<Operation> logout() { return nullptr; }
    // Fetches every stored account's tenants; nothing when no user is signed in.
    virtual std::shared_ptr<Operation> retrieveTenants() { return nullptr; }
    virtual bool isLoginInProcess() { return false; }
    // Tells a logout's unmount from an unexpected one.
    virtual bool isLogoutInProcess() { return false; }
    virtual void tearDown() = 0;
    // Drops the per-tenant HTTP clients of these tenants.
    virtual void removeClients(const std::vector<std::string>& /*tenantIDs*/) {}
    // The user-level access token; nothing while no user is signed in. Main thread.
    virtual std::optional<std::string> tokenAccess() { return std::nullopt; }
};

}  // namespace quorvia
