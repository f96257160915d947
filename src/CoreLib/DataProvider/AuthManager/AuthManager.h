#pragma once

#include "CoreLib/Base/Services/AuthService.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace quorvia {

class AuthErrorHandler;
class DPAbstract;
class OperationQueue;
class QVHTTPSessionManager;
class ServiceRegistry;

// The one authentication service: keeps the user-level tokens in memory, owns the session to
// the authentication server and one API session per stored account, and runs the work that is
// bound to no single tenant (sign-in, logout, token swap and refresh, every account's tenants) on
// its queue "AuthManager". Its methods are called on the main thread; the tokens and sessions
// are also read from the operations' threads, hence the lock.
class AuthManager : public AuthService, public std::enable_shared_from_this<AuthManager> {
public:
    // Sets up the error handler and takes the access token of the first stored tenant.
    static std::shared_ptr<AuthManager> create(ServiceRegistry& registry);
    // The registry's authentication service when it is a real one.
    static std::shared_ptr<AuthManager> from(ServiceRegistry& registry);
    ~AuthManager() override;
    AuthManager(const AuthManager&) = delete;
    AuthManager& operator=(const AuthManager&) = delete;

    ServiceRegistry& registry() const { return registry_; }

    std::shared_ptr<Operation> login(const std::string& authorizationCode) override;
    // A sign-in again while signed in (one tenant's sign-in was lost): renews the tokens of the
    // tenants it is for; neither its success nor its failure signs anyone in or out.
    std::shared_ptr<Operation> signInAgain(const std::string& authorizationCode);
    std::shared_ptr<Operation> logout() override { return logout(std::nullopt, std::nullopt); }
    // A logout whose set-aside kept what the service had not got in `keptIn`; the removal of the
    // data directory spares `spared` (without it: whatever the data directory itself lists as
    // unsent, read once the stores are gone), which waits in `waitIn`.
    std::shared_ptr<Operation> logout(const std::optional<std::filesystem::path>& keptIn,
                                      std::optional<std::vector<std::filesystem::path>> spared,
                                      const std::optional<std::filesystem::path>& waitIn = std::nullopt);
    std::shared_ptr<Operation> retrieveTenants() override;
    bool isLoginInProcess() override;
    bool isLogoutInProcess() override;
    // Cancels the work, aborts its requests and drops the sessions and tokens; returns once the
    // cancelled work has ended (at most kTearDownBound seconds), running the main queue for it
    // meanwhile. Main thread.
    void tearDown() override;
    static constexpr double kTearDownBound = 10.0;
    void removeClients(const std::vector<std::string>& tenantIDs) override;

    // A token swap for the tenant whose user within it is `userID`, on the authentication session.
    std::shared_ptr<DPAbstract> retrieveTokensForUser(const std::string& userID);
    std::shared_ptr<DPAbstract> refreshTokenForTenant(const std::string& tenantID);
    // The queued equal operation, or `operation` now queued.
    std::shared_ptr<DPAbstract> executeProvider(std::shared_ptr<DPAbstract> operation);

    // No user is signed in.
    bool isCancelled() const;

    std::optional<std::string> tokenAccess() override;
    void setTokenAccess(std::string token);
    std::string tokenRefresh() const;
    void setTokenRefresh(std::string token);

    // One API session per stored account, made on first read; the sign-in appends its own.
    std::vector<std::shared_ptr<QVHTTPSessionManager>> clients();
    void setClients(std::vector<std::shared_ptr<QVHTTPSessionManager>> clients);
    void addClient(std::shared_ptr<QVHTTPSessionManager> client);
    // Drops the last session (the sign-in's own, when its account was stored already).
    void removeLastClient();
    std::shared_ptr<QVHTTPSessionManager> authClient();
    void setAuthClient(std::shared_ptr<QVHTTPSessionManager> client);
    OperationQueue& restActions();
    std::shared_ptr<AuthErrorHandler> errorHandler();

private:
    class ErrorHandlerActions;
    explicit AuthManager(ServiceRegistry& registry);
    bool isQueued(bool (*test)(const DPAbstract&));

    ServiceRegistry& registry_;
    std::unique_ptr<ErrorHandlerActions> actions_;
    std::mutex executeMutex_;  // serialises executeProvider, so equal operations are queued once

    mutable std::mutex mutex_;  // guards the fields below; never held while calling out
    std::string tokenAccess_;
    std::string tokenRefresh_;
    bool clientsMade_ = false;
    std::vector<std::shared_ptr<QVHTTPSessionManager>> clients_;
    std::shared_ptr<QVHTTPSessionManager> authClient_;
    std::unique_ptr<OperationQueue> restActions_;
    std::shared_ptr<AuthErrorHandler> errorHandler_;
};

}  // namespace quorvia
