#pragma once

#include "Platform/Http/HttpSession.h"

#include <memory>
#include <string>

namespace quorvia {

// An HTTP session that knows the tenant whose token it carries (empty for the authentication
// session and for account sessions made without a tenant).
class QVHTTPSessionManager : public HttpSession {
public:
    static std::shared_ptr<QVHTTPSessionManager> create(std::string baseURL,
                                                        HttpSessionConfiguration configuration = {});

    std::string tenantID() const;
    void setTenantID(std::string tenantID);

    std::string description() const;

protected:
    using HttpSession::HttpSession;

private:
    mutable std::mutex tenantMutex_;  // guards tenantID_
    std::string tenantID_;
};

}  // namespace quorvia
