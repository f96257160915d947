/*
 * Adds a tenant id to an HTTP session, guarded by a mutex so that it can be read and set from
 * different threads.
 */
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"

#include "Platform/Http/HttpRedaction.h"

#include <fmt/format.h>

namespace quorvia {

std::shared_ptr<QVHTTPSessionManager> QVHTTPSessionManager::create(std::string baseURL,
                                                                   HttpSessionConfiguration configuration)
{
    return std::shared_ptr<QVHTTPSessionManager>(new QVHTTPSessionManager(std::move(baseURL), std::move(configuration)));
}

std::string QVHTTPSessionManager::tenantID() const
{
    std::lock_guard lock(tenantMutex_);
    return tenantID_;
}

void QVHTTPSessionManager::setTenantID(std::string tenantID)
{
    std::lock_guard lock(tenantMutex_);
    tenantID_ = std::move(tenantID);
}

std::string QVHTTPSessionManager::description() const
{
    // tenantID() takes the mutex itself, so this must not be called with the mutex held. The base
    // URL is redacted because descriptions tend to end up in logs.
    return fmt::format("<QVHTTPSessionManager: {}, tenant: {}, baseURL: {}, session: {}, operationQueue: completion.queue>",
                       static_cast<const void*>(this), tenantID(), redactedURL(baseURL()), HttpSession::description());
}

}  // namespace quorvia
