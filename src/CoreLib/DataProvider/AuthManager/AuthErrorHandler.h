#pragma once

#include "Platform/Http/HttpTask.h"
#include "Platform/ObjectStore/AttributeValue.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvia {

struct Notification;
class ServiceRegistry;

// A probed tenant blocked by two-factor enforcement is checked again at most this often.
inline constexpr double kTenantTokenValidationInterval = 15.0;

// The clock of the two-factor checks (the wall clock unless a test puts in its own).
Date tokenCheckNow();
void setTokenCheckClock(std::function<Date()> clock);

// What the error handler asks of the authentication manager.
class AuthActions {
public:
    virtual ~AuthActions() = default;
    virtual void refreshTokenForTenant(const std::string& tenantID) = 0;
    virtual void logout() = 0;
    // A sign-out the person did not choose; what the service had not got was set aside in
    // `keptIn` first, and what could not be waits in `waitIn`, which the removal spares (`spared`).
    virtual void logoutNotChosen(const std::optional<std::filesystem::path>& /*keptIn*/,
                                 const std::vector<std::filesystem::path>& /*spared*/,
                                 const std::optional<std::filesystem::path>& /*waitIn*/)
    {
        logout();
    }
};

// The reasons a 401 answer's body gives, compared whole and exactly.
enum class AuthErrorReason { ExpiredToken, TenantExpired, AccessBlocked, TwoFactorEnforced, Unrecognized };
AuthErrorReason authErrorReason(const std::string& body);

// Watches every finished HTTP task for 401 answers and decides from the body what happened to
// the tenant whose token the request carried: renew the token, drop or invalidate the tenant
// (logging out when it was the last usable one), or report two-factor enforcement. Also reacts
// to the outcome of token refreshes: a tenant whose refresh and swap were both refused keeps
// its data and its queued changes, which wait for a new sign-in; the user is told once.
// Everything runs on the main thread.
class AuthErrorHandler : public std::enable_shared_from_this<AuthErrorHandler> {
public:
    AuthErrorHandler(ServiceRegistry& registry, AuthActions& actions);
    ~AuthErrorHandler();
    AuthErrorHandler(const AuthErrorHandler&) = delete;
    AuthErrorHandler& operator=(const AuthErrorHandler&) = delete;

    // Observes finished tasks and the refresh notifications, each registration removed first.
    void setup();

    // A finished task from any session (any thread): a 401 goes on to `processAuthError`.
    void didFinishNetworkRequest(const HttpTaskPtr& task, const std::string& responseData);
    // The decision for one 401 answer; `authorization` is the request's "Authorization" value.
    void processAuthError(const std::string& authorization, const std::string& responseData);
    void didRefreshToken(const Notification& notification);
    void didFailToRefreshToken(const Notification& notification);

    // Tenants whose expiry or block is being reported to the user.
    std::set<std::string> expiredTenants() const { return reportedExpiredTenants_; }
    // Tenants whose sign-in could not be renewed and waits for a new one.
    bool signInLost(const std::string& tenantID) const { return signInLost_.count(tenantID) > 0; }

    // Stops a tenant's timeline; the tenant manager's timeline once it offers one.
    void setTimelineStopper(std::function<void(const std::string& tenantID)> stopper);

private:
    void swapTokenForTenant(const std::string& tenantID, const std::string& name);
    // Logs the alert's words (the workspace's name anonymised) and shows it.
    void tell(const std::string& titleKey, const std::string& title, const std::string& message,
              const std::string& tenantID, const std::string& name);
    void showAlert(const std::string& identifier, const std::string& title, const std::string& message,
                   const std::string& tenantID);

    ServiceRegistry& registry_;
    AuthActions& actions_;
    std::function<void(const std::string&)> timelineStopper_;
    std::set<std::string> reportedExpiredTenants_;  // main thread only
    // A forced sign-out sets unsent bytes aside first: later refusals meanwhile add nothing.
    bool signingOut_ = false;  // main thread only
    std::set<std::string> signInLost_;              // main thread only
    uint64_t finishedObserver_ = 0;
};

}  // namespace quorvia
