/*
 * Exchanges a tenant's stored refresh token for new ones and brings the record and the live
 * sessions up to date. start() sends the request from the main queue; a good answer goes to
 * stored(), a 401 to fallBackToSwap(), and other failures send the request again. The swap writes
 * the tokens to the same record, so both ways leave the new token in the store and post the same
 * success notification. Store access stays on the main thread throughout.
 */
#include "CoreLib/DataProvider/AuthManager/DPRefreshToken.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/DataProvider/AuthManager/DPSwapToken.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpTypes.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <typeinfo>

namespace quorvia {

namespace {

// Gives an empty string when the answer is no object, the key is missing or its value is not a
// string, where a direct get would throw.
std::string stringOf(const nlohmann::json& answer, const char* key)
{
    return answer.is_object() && answer.contains(key) && answer[key].is_string() ? answer[key].get<std::string>()
                                                                                : std::string();
}

// The tenant's API session, when its data provider is a real one that has made it.
std::shared_ptr<QVHTTPSessionManager> tenantSession(ServiceRegistry& registry, const std::string& tenantID)
{
    auto provider = DataProvider::forTenant(tenantID, registry);
    return provider ? provider->client() : nullptr;
}

}  // namespace

DPRefreshToken::DPRefreshToken(std::weak_ptr<AuthManager> manager, std::string tenantID)
    : manager_(std::move(manager)), tenantID_(std::move(tenantID))
{
    // Every repeat below is this operation's own.
    setRetryOnUnauthorized(false);
    // Both ways to succeed, the grant and the swap, post the name set here.
    setNotificationNameSuccess(kRefreshTokenSuccessNotification);
    setNotificationNameFail(kRefreshTokenFailNotification);
}

std::shared_ptr<DPRefreshToken> DPRefreshToken::self()
{
    return std::static_pointer_cast<DPRefreshToken>(shared_from_this());
}

// Two refreshes are equal when they are for the same tenant; hash() uses the same field, as equal
// operations need equal hashes.
bool DPRefreshToken::isEqual(const DPAbstract& other) const
{
    auto refresh = dynamic_cast<const DPRefreshToken*>(&other);
    return refresh && refresh->tenantID_ == tenantID_;
}

std::size_t DPRefreshToken::hash() const { return std::hash<std::string>()(tenantID_); }

void DPRefreshToken::start()
{
    if (!started()) {
        done();
        return;
    }
    // The request body is read from the tenant's record, hence the main queue here and for each
    // repeat.
    mainQueue().async([self = self()] { self->POST(); });
}

nlohmann::json DPRefreshToken::params() const
{
    auto manager = manager_.lock();
    auto general = manager ? GeneralStore::daoOf(manager->registry()) : nullptr;
    auto tenant = general ? general->tenant().findByID(tenantID_) : nullptr;
    // A missing record and a missing or empty token become the word "invalid", so a request still
    // goes out; a 401 in answer to it leads to the swap.
    const std::string refresh = tenant ? tenant->tokenRefresh().value_or("") : std::string();
    return {{"grant_type", "refresh_token"}, {"refresh_token", refresh.empty() ? std::string("invalid") : refresh}};
}

HttpSession::Success DPRefreshToken::successBlock()
{
    return [self = self()](const HttpTaskPtr&, const nlohmann::json& answer) {
        // The answer is captured by value, because the reference may be gone when the main queue
        // runs the block.
        mainQueue().async([self, answer] { self->stored(answer); });
    };
}

void DPRefreshToken::stored(const nlohmann::json& answer)
{
    QV_LOG_INFO(kLogContextDataProvider, "DPRefreshToken success invoked.");
    auto manager = manager_.lock();
    auto general = manager ? GeneralStore::daoOf(manager->registry()) : nullptr;
    auto tenant = general ? general->tenant().findByID(tenantID_) : nullptr;
    if (!tenant) {
        // Signed out meanwhile: nothing to store and nobody to tell.
        done();
        return;
    }
    const std::string access = stringOf(answer, kTokenAccess);
    tenant->setTokenAccess(access);
    tenant->setTokenRefresh(stringOf(answer, kTokenRefresh));
    // The record is saved and the session headers are replaced before the notification goes out,
    // so that whoever reacts by sending a request uses the new token.
    general->save();
    const std::string header = "Bearer " + access;
    if (auto session = tenantSession(manager->registry(), tenantID_))
        session->requestSerializer()->setValue(header, kHTTPAuthKey);
    // The manager's own clients are searched besides the data provider's session; the search stops
    // at the first one for this tenant.
    for (const auto& client : manager->clients()) {
        if (client->tenantID() == tenantID_) {
            client->requestSerializer()->setValue(header, kHTTPAuthKey);
            break;
        }
    }
    postNotification(notificationNameSuccess(), {{kUserInfoTenantID, tenantID_}});
    done();
}

HttpSession::Failure DPRefreshToken::failureBlock()
{
    return [self = self()](const HttpTaskPtr&, const Error& error) {
        const auto response = responseFromError(error);
        // No response at all counts as status 0, so a lost connection takes the same repeating
        // branch as, say, a 500.
        const long status = response ? response->statusCode : 0;
        if (status != kHTTPUnauthorized) {
            // Until the authentication server answers; a cancelled operation's POST ends it.
            mainQueue().after(kRepeatInterval, [self] { self->POST(); });
            return;
        }
        self->fallBackToSwap();
    };
}

void DPRefreshToken::fallBackToSwap()
{
    QV_LOG_WARN(kLogContextDataProvider, "DPRefreshToken failure invoked.");
    auto manager = manager_.lock();
    if (!manager) {
        done();
        return;
    }
    // The failure block may run off the main thread, so the lookup is made there and only the user
    // ID is copied out. A vanished tenant gives an empty ID, which DPSwapToken sends as "invalid".
    const std::string userID = syncOnMain([&] {
        auto general = GeneralStore::daoOf(manager->registry());
        auto tenant = general ? general->tenant().findByID(tenantID_) : nullptr;
        return tenant ? tenant->userID() : std::string();
    });
    // The blocks are in place before the swap is queued, so that it cannot end without them.
    auto swap = std::make_shared<DPSwapToken>(manager, userID);
    swap->setClient(manager->authClient());
    UserInfo userInfo{{kUserInfoTenantID, tenantID_}};
    std::weak_ptr<AuthManager> weakManager = manager;
    // The blocks hold this refresh strongly, which keeps it alive until the swap ends.
    swap->setSuccessCompletionBlock([self = self(), userInfo, weakManager](const std::optional<UserInfo>&) {
        QV_LOG_INFO(kLogContextDataProvider, "DPRefreshToken by SwapToken success");
        if (auto manager = weakManager.lock()) {
            auto general = GeneralStore::daoOf(manager->registry());
            auto tenant = general ? general->tenant().findByID(self->tenantID_) : nullptr;
            auto session = tenantSession(manager->registry(), self->tenantID_);
            // DPSwapToken stores the new tokens before it calls this block, so authHeader() is
            // already built from the new one.
            if (tenant && session)
                session->requestSerializer()->setValue(tenant->authHeader(), kHTTPAuthKey);
        }
        self->postNotification(self->notificationNameSuccess(), userInfo);
        self->done();
    });
    swap->setFailureCompletionBlock([self = self(), userInfo](const std::optional<Error>&) {
        QV_LOG_INFO(kLogContextDataProvider, "DPRefreshToken by SwapToken failure");
        // Copied because the captured value is const inside the lambda.
        auto info = userInfo;
        info["swapTokenFailed"] = true;
        self->postNotification(self->notificationNameFail(), info);
        self->done();
    });
    // A swap cancelled by the logout reports nothing; this operation still has to end.
    swap->setCompletionBlock([self = self()] {
        // The question is whether this refresh was cancelled, not the swap; otherwise one of the
        // two blocks above has the last word.
        if (self->isCancelled())
            self->done();
    });
    manager->executeProvider(swap);
}

}  // namespace quorvia
