/*
 * Trades an authorization code for an access and a refresh token and stores both in the
 * AuthManager. start() sends the request, and its answer reaches successBlock or failureBlock,
 * which post a notification and finish the operation; a network error schedules another attempt
 * instead. The manager is held weakly: if it is gone, the tokens are dropped but the operation
 * still notifies and ends.
 */
#include "CoreLib/DataProvider/AuthManager/DPAuthenticate.h"

#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

DPAuthenticate::DPAuthenticate(std::weak_ptr<AuthManager> manager, std::string code)
    : manager_(std::move(manager)), code_(std::move(code))
{
    // A refused code is final: it is good for one use, and asking again would only wait.
    setRetryOnUnauthorized(false);
    setNotificationNameSuccess(kAuthenticationSuccessNotification);
    setNotificationNameFail(kAuthenticationFailNotification);
}

std::shared_ptr<DPAuthenticate> DPAuthenticate::self()
{
    // Needs a shared_ptr owner, so it cannot be used in the constructor.
    return std::static_pointer_cast<DPAuthenticate>(shared_from_this());
}

void DPAuthenticate::start()
{
    if (isCancelled()) {
        // Ends without a notification and without a request.
        done();
        return;
    }
    setExec(true);
    POST();
}

nlohmann::json DPAuthenticate::params() const
{
    auto manager = manager_.lock();
    const std::string redirectURI = manager ? manager->registry().configuration()->redirectURI() : std::string();
    return {{"grant_type", "authorization_code"}, {"redirect_uri", redirectURI}, {"code", code_}};
}

HttpSession::Success DPAuthenticate::successBlock()
{
    return [self = self()](const HttpTaskPtr&, const nlohmann::json& answer) {
        // Waits for the main thread, so the tokens are in place before done() ends the operation.
        syncOnMain([&] {
            const auto token = [&](const char* key) {
                // A missing or non-string value becomes empty, and an empty access token makes the
                // manager count as signed out.
                return answer.is_object() && answer.contains(key) && answer[key].is_string() ? answer[key].get<std::string>()
                                                                                            : std::string();
            };
            if (auto manager = self->manager_.lock()) {
                manager->setTokenAccess(token(kTokenAccess));
                manager->setTokenRefresh(token(kTokenRefresh));
                auto clients = manager->clients();
                // Only the last session gets the new token; the others keep their headers.
                if (!clients.empty())
                    clients.back()->requestSerializer()->setValue("Bearer " + token(kTokenAccess), kHTTPAuthKey);
            }
            self->postNotification(self->notificationNameSuccess());
        });
        self->done();
    };
}

HttpSession::Failure DPAuthenticate::failureBlock()
{
    return [self = self()](const HttpTaskPtr&, const Error& error) {
        // Without a network the sign-in waits for it instead of failing.
        if (error.domain == kURLErrorDomain && !self->isCancelled()) {
            // A cancelled operation does not get here: it takes the path below, so it ends instead
            // of waiting.
            const std::uint64_t timeout = self->calculateRetryTimeout();
            QV_LOG_WARN(kLogContextDataProvider, "Failure due to network issue. Will retry provider: {} after {} sec",
                        self->description(), timeout);
            // Only its own time ends this wait (or a cancel), not the network's return.
            self->waitForNextAttempt(static_cast<double>(timeout), true, [self] {
                QV_LOG_INFO(kLogContextDataProvider, "Retrying {}", self->description());
                self->retry();
            });
            // No done() here, so the operation stays unfinished during the wait.
            return;
        }
        QV_LOG_ERROR(kLogContextDataProvider, "Auth error: {}", error.description());
        self->postNotification(self->notificationNameFail());
        self->done();
    };
}

}  // namespace quorvia
