#include "CoreLib/DataProvider/AuthManager/AuthErrorHandler.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/TokenRefreshObserver.h"
#include "CoreLib/DataProvider/Root/UnsentSetAside.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Http/HttpTypes.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Value.h"

#include <mutex>

namespace quorvia {

namespace {

std::string asASCII(const std::string& bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        text += static_cast<unsigned char>(c) < 0x80 ? c : '?';
    }
    return text;
}

std::mutex clockMutex;
std::function<Date()> tokenCheckClock;  // guarded by clockMutex

}  // namespace

Date tokenCheckNow()
{
    std::function<Date()> clock;
    {
        std::lock_guard lock(clockMutex);
        clock = tokenCheckClock;
    }
    return clock ? clock() : Date::now();
}

void setTokenCheckClock(std::function<Date()> clock)
{
    std::lock_guard lock(clockMutex);
    tokenCheckClock = std::move(clock);
}

AuthErrorReason authErrorReason(const std::string& body)
{
    if (body == kAuthErrorExpiredToken)
        return AuthErrorReason::ExpiredToken;
    if (body == kAuthErrorTenantExpired)
        return AuthErrorReason::TenantExpired;
    if (body == kAuthErrorAccessBlocked)
        return AuthErrorReason::AccessBlocked;
    if (body == kAuthError2FAEnforced)
        return AuthErrorReason::TwoFactorEnforced;
    return AuthErrorReason::Unrecognized;
}

AuthErrorHandler::AuthErrorHandler(ServiceRegistry& registry, AuthActions& actions)
    : registry_(registry), actions_(actions)
{
}

AuthErrorHandler::~AuthErrorHandler()
{
    if (finishedObserver_ != 0) {
        HttpTask::removeFinishedObserver(finishedObserver_);
    }
    registry_.notificationCenter().removeObserver(this);
}

void AuthErrorHandler::setup()
{
    if (finishedObserver_ != 0) {
        HttpTask::removeFinishedObserver(finishedObserver_);
    }
    std::weak_ptr<AuthErrorHandler> weak = weak_from_this();
    finishedObserver_ = HttpTask::addFinishedObserver([weak](const HttpTaskPtr& task, const std::string& body) {
        if (auto self = weak.lock()) {
            self->didFinishNetworkRequest(task, body);
        }
    });
    observeTokenRefresh(registry_.notificationCenter(), this, weak_from_this());
}

void AuthErrorHandler::setTimelineStopper(std::function<void(const std::string&)> stopper)
{
    timelineStopper_ = std::move(stopper);
}

void AuthErrorHandler::didFinishNetworkRequest(const HttpTaskPtr& task, const std::string& responseData)
{
    if (!task) {
        return;
    }
    const auto response = task->response();
    if (!response || response->statusCode != kHTTPUnauthorized) {
        return;
    }
    const std::string authorization = task->currentRequest().header(kHTTPAuthKey).value_or("");
    std::weak_ptr<AuthErrorHandler> weak = weak_from_this();
    onMain([weak, authorization, responseData] {
        if (auto self = weak.lock()) {
            self->processAuthError(authorization, responseData);
        }
    });
}

void AuthErrorHandler::processAuthError(const std::string& authorization, const std::string& responseData)
{
    assertMain();
    const std::string body = asASCII(responseData);
    QV_LOG_INFO(kLogContextCore, "Processing auth error: {}", body);

    auto dao = GeneralStore::daoOf(registry_);
    const auto space = authorization.rfind(' ');
    const std::string token = space == std::string::npos ? authorization : authorization.substr(space + 1);
    auto tenant = dao && !token.empty() ? dao->tenant().findByAccessToken(token) : nullptr;
    const std::string tenantID = tenant ? tenant->entityID() : std::string();
    if (!tenant || !registry_.tenant(tenantID)) {
        QV_LOG_INFO(kLogContextCore, "processAuthError: 401 received; tenant doesn't exist. Possibly token already refreshed.");
        return;
    }
    if (reportedExpiredTenants_.count(tenantID)) {
        QV_LOG_INFO(kLogContextCore, "Tenant expired. Returning.");
        return;
    }

    const AuthErrorReason reason = authErrorReason(body);
    if (reason == AuthErrorReason::ExpiredToken || reason == AuthErrorReason::Unrecognized) {
        if (reason == AuthErrorReason::Unrecognized) {
            QV_LOG_WARN(kLogContextCore, "Unrecognized 401 reason: {}", body);
        }
        // Nothing but a new sign-in renews a lost one; another refresh would be refused again.
        if (signInLost_.count(tenantID))
            return;
        swapTokenForTenant(tenantID, tenant->name());
        return;
    }

    QV_LOG_INFO(kLogContextCore, "processAuthError: User blocked or Tenant expired.");
    // A held tenant waits for its check; a later refusal adds nothing and tells nobody again.
    if (tenant->heldAfterRefusal()) {
        QV_LOG_INFO(kLogContextCore, "Tenant {} is held until the service lets it in again.", X(tenant->name()));
        return;
    }
    std::string titleKey;
    std::string textKey;
    if (reason == AuthErrorReason::TwoFactorEnforced) {
        if (tenant->invalidDueToMFA()) {
            return;
        }
        titleKey = "alert.2fa.enforced.title";
        textKey = "alert.2fa.enforced.info";
        tenant->setMfaEnforced(true);
        tenant->setInvalidDueToMFA(true);
        tenant->setLastTokenCheckDate(tokenCheckNow());
    } else {
        reportedExpiredTenants_.insert(tenantID);
        const bool blocked = reason == AuthErrorReason::AccessBlocked;
        titleKey = blocked ? "alert.user.blocked.title" : "alert.user.removed.title";
        textKey = blocked ? "alert.user.blocked.info" : "alert.user.removed.info";
        tenant->setExpired(true);
    }
    const std::string title = L(titleKey, "Errors");
    std::string message = localizedFormat(textKey, "Errors", tenant->name());

    tenant->setValid(false);
    dao->save();

    if (!dao->tenant().findValid().empty()) {
        // Held, not torn down: its store, its content and what waits to go up stay, and the
        // tenants' listing checks it again until the service lets the person in.
        if (!tenant->invalidDueToMFA()) {
            tenant->setHeldAfterRefusal(true);
            tenant->setLastTokenCheckDate(tokenCheckNow());
            dao->save();
        }
        QV_LOG_INFO(kLogContextCore, "Holding tenant {} off the drive until the service lets it in again.",
                    X(tenant->name()));
        if (timelineStopper_) {
            timelineStopper_(tenantID);
        }
        if (auto drive = registry_.vfs()) {
            drive->resetPathIndex();
        }
        if (auto workspace = registry_.workspace()) {
            workspace->refreshRootPath();
        }
        // Copies of its unsent files go where the person reaches them at once; the alert names
        // that folder once they are there.
        UnsentSetAside::copyHeld(registry_, tenantID,
                                 [weak = weak_from_this(), titleKey, title, message, tenantID,
                                  name = tenant->name()](UnsentSetAside::Result result) mutable {
                                     auto self = weak.lock();
                                     if (!self)
                                         return;
                                     if (result.keptIn)
                                         message += "\n\n" + localizedFormat("alert.tenant.changes.kept", "Errors",
                                                                             result.keptIn->string());
                                     if (result.waitIn)
                                         message += "\n\n" + localizedFormat("alert.tenant.changes.notcopied", "Errors",
                                                                             result.waitIn->string());
                                     self->tell(titleKey, title, message, tenantID, name);
                                 });
        return;
    }
    QV_LOG_INFO(kLogContextCore, "AuthErrorHandler: Performing logout.");
    // The data folder goes with the sign-out: what the service has not got is set aside first
    // (off the main thread); the sign-out and its alert follow the outcome.
    message = message + "\n\n" + L("invalid.account.logout", "Errors");
    if (signingOut_)
        return;
    signingOut_ = true;
    UnsentSetAside::beforeSignOut(
        registry_, UnsentInventory::SignOut::Forced, "signed out: " + body,
        [weak = weak_from_this(), titleKey, title, message, tenantID](UnsentSetAside::Result result) mutable {
            auto self = weak.lock();
            if (!self)
                return;
            self->signingOut_ = false;
            self->actions_.logoutNotChosen(result.keptIn, result.spared, result.waitIn);
            if (result.keptIn)
                message = message + "\n\n" +
                          localizedFormat("invalid.account.logout.kept", "Errors", result.keptIn->string());
            // Said only when bytes stayed, naming where they are.
            if (result.waitIn)
                message = message + "\n\n" +
                          localizedFormat("invalid.account.logout.notkept", "Errors", result.waitIn->string());
            self->showAlert(titleKey, title, message, tenantID);
        });
}

void AuthErrorHandler::tell(const std::string& titleKey, const std::string& title, const std::string& message,
                            const std::string& tenantID, const std::string& name)
{
    // The log keeps the alert's words, the name anonymised.
    std::string logged = message;
    for (auto at = logged.find(name); !name.empty() && at != std::string::npos; at = logged.find(name, at)) {
        const std::string hidden = X(name);
        logged.replace(at, name.size(), hidden);
        at += hidden.size();
    }
    QV_LOG_INFO(kLogContextCore, "Alert \"{}\": {}", title, logged);
    showAlert(titleKey, title, message, tenantID);
}

void AuthErrorHandler::swapTokenForTenant(const std::string& tenantID, const std::string& name)
{
    QV_LOG_INFO(kLogContextCore, "Swapping token for tenant {}", X(name));
    actions_.refreshTokenForTenant(tenantID);
}

void AuthErrorHandler::didRefreshToken(const Notification& notification)
{
    const std::string tenantID = stringValue(notification.userInfo, kUserInfoTenantID).value_or("");
    reportedExpiredTenants_.erase(tenantID);
    if (signInLost_.erase(tenantID) == 0)
        return;
    QV_LOG_INFO(kLogContextCore, "The sign-in of tenant {} is valid again.", X(tenantID));
    // The account's other tenants whose sign-in was lost swap for tokens with this one's.
    auto dao = GeneralStore::daoOf(registry_);
    auto tenant = dao ? dao->tenant().findByID(tenantID) : nullptr;
    auto account = tenant ? tenant->account() : nullptr;
    if (!account)
        return;
    for (const auto& sibling : account->tenants()) {
        if (sibling->entityID() != tenantID && signInLost_.count(sibling->entityID()))
            actions_.refreshTokenForTenant(sibling->entityID());
    }
}

// The refresh and the swap were both refused. The tenant stays with everything it holds: reads
// of its local content go on, its changes wait (uploads parked, other requests repeated) and go
// out once a new sign-in renews its tokens. Dropping it or signing out would delete what was
// not sent yet.
void AuthErrorHandler::didFailToRefreshToken(const Notification& notification)
{
    const std::string tenantID = stringValue(notification.userInfo, kUserInfoTenantID).value_or("");
    const bool swapFailed = boolValue(notification.userInfo, "swapTokenFailed").value_or(false);
    const bool reported = reportedExpiredTenants_.count(tenantID) > 0;
    if (!swapFailed && !reported) {
        QV_LOG_WARN(kLogContextCore, "Failed to refresh token, but case not registered in AuthErrorHandler");
        return;
    }
    reportedExpiredTenants_.erase(tenantID);
    auto dao = GeneralStore::daoOf(registry_);
    auto tenant = dao ? dao->tenant().findByID(tenantID) : nullptr;
    if (!tenant || !signInLost_.insert(tenantID).second)
        return;
    QV_LOG_WARN(kLogContextCore, "The sign-in of tenant {} is no longer valid; its changes wait for a new sign-in.",
                X(tenant->name()));
    const std::string title = L("invalid.account.title", "Errors");
    const std::string message = localizedFormat("invalid.account.message", "Errors", tenant->name()) + "\n\n" +
                                L("invalid.account.changes.kept", "Errors");
    showAlert("invalid.account.title", title, message, tenantID);
}

void AuthErrorHandler::showAlert(const std::string& identifier, const std::string& title, const std::string& message,
                                 const std::string& tenantID)
{
    auto presenter = registry_.alertPresenter();
    if (!presenter) {
        reportedExpiredTenants_.erase(tenantID);
        return;
    }
    AlertRequest request;
    request.identifier = identifier;
    request.title = title;
    request.message = message;
    request.buttons = {L("ok", "Common")};
    std::weak_ptr<AuthErrorHandler> weak = weak_from_this();
    presenter->present(request, [weak, tenantID](AlertResponse, const std::string&) {
        onMain([weak, tenantID] {
            if (auto self = weak.lock()) {
                self->reportedExpiredTenants_.erase(tenantID);
            }
        });
    });
}

}  // namespace quorvia
