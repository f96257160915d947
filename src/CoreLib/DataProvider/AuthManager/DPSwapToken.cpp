/*
 * Obtains tokens for one tenant by presenting a token that belongs to another. params() chooses
 * that token when the request is built, so it reflects the store at that moment, and the success
 * block writes the new pair to the target's record. Both outcomes move to the main queue and keep
 * one order: completion block, notification, done(). DPRefreshToken builds on that order when it
 * waits for a swap.
 */
#include "CoreLib/DataProvider/AuthManager/DPSwapToken.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/AuthErrorHandler.h"
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

namespace {

// A missing or non-string value gives an empty string instead of an exception.
std::string stringOf(const nlohmann::json& answer, const char* key)
{
    return answer.is_object() && answer.contains(key) && answer[key].is_string() ? answer[key].get<std::string>()
                                                                                : std::string();
}

}  // namespace

DPSwapToken::DPSwapToken(std::weak_ptr<AuthManager> manager, std::string userID)
    : manager_(std::move(manager)), userID_(std::move(userID))
{
    setRetryOnUnauthorized(false);
    setNotificationNameSuccess(kSwapTokenSuccessNotification);
    setNotificationNameFail(kSwapTokenFailNotification);
}

std::shared_ptr<DPSwapToken> DPSwapToken::self() { return std::static_pointer_cast<DPSwapToken>(shared_from_this()); }

void DPSwapToken::start()
{
    if (!started()) {
        done();
        return;
    }
    mainQueue().async([self = self()] { self->POST(); });
}

// Looks for a token in three places: the sibling tenants, then the manager, then the placeholder
// "invalid", with which the request still goes out.
nlohmann::json DPSwapToken::params() const
{
    auto manager = manager_.lock();
    auto general = manager ? GeneralStore::daoOf(manager->registry()) : nullptr;
    std::string token;
    if (general) {
        auto tenant = general->tenant().findByUserID(userID_);
        auto account = tenant ? tenant->account() : nullptr;
        // Fetched once, before the loop, so that the siblings are checked against the same list.
        const auto expired = manager->errorHandler()->expiredTenants();
        // Any other tenant of the account with a token will do.
        for (const auto& sibling : account ? account->tenants() : std::vector<std::shared_ptr<DBTenant>>{}) {
            // Skips siblings listed as expired and the target itself. If the first sibling is
            // expired, the second has no token and the third has one, the third's is used and the
            // search stops.
            if (expired.count(sibling->entityID()) || sibling->userID() == userID_)
                continue;
            const std::string candidate = sibling->tokenAccess().value_or("");
            if (!candidate.empty()) {
                token = candidate;
                break;
            }
        }
    }
    // Reached when no sibling qualified or there is no store or account; the manager's own access
    // token is tried next.
    if (token.empty() && manager)
        token = manager->tokenAccess().value_or("");
    return {{"grant_type", "swap_token"},
            {"access_token", token.empty() ? std::string("invalid") : token},
            {"user_id", userID_.empty() ? std::string("invalid") : userID_}};
}

HttpSession::Success DPSwapToken::successBlock()
{
    return [self = self()](const HttpTaskPtr&, const nlohmann::json& answer) {
        mainQueue().async([self, answer] {
            QV_LOG_INFO(kLogContextDataProvider, "DPSwapToken success invoked");
            auto manager = self->manager_.lock();
            auto general = manager ? GeneralStore::daoOf(manager->registry()) : nullptr;
            auto tenant = general ? general->tenant().findByUserID(self->userID_) : nullptr;
            // The tenant ID is added below only if the record still exists; DPTenants uses it to
            // strike that tenant off its waiting list.
            UserInfo userInfo{{kUUID, self->identifier()}};
            if (tenant) {
                tenant->setTokenAccess(stringOf(answer, kTokenAccess));
                tenant->setTokenRefresh(stringOf(answer, kTokenRefresh));
                general->save();
                userInfo[kUserInfoTenantID] = tenant->entityID();
            }
            // Called after the save and before the notification, so that a waiting refresh can put
            // the new token in its session before others hear of the swap.
            if (auto completion = self->successCompletionBlock())
                completion(userInfo);
            self->postNotification(self->notificationNameSuccess(), userInfo);
            self->done();
        });
    };
}

HttpSession::Failure DPSwapToken::failureBlock()
{
    return [self = self()](const HttpTaskPtr&, const Error& error) {
        QV_LOG_INFO(kLogContextDataProvider, "DPSwapToken failure invoked");
        // The error is copied into the block, since the reference may not last until the main
        // queue runs it.
        mainQueue().async([self, error] {
            if (auto completion = self->failureCompletionBlock())
                completion(error);
            self->postNotification(self->notificationNameFail());
            self->done();
        });
    };
}

}  // namespace quorvia
