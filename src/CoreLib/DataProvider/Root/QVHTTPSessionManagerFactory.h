#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class Configuration;
class QVHTTPSessionManager;
class ServiceRegistry;

// The two kinds of session the application makes.
enum class QVHTTPSessionType : unsigned {
    // The service's REST API: JSON bodies, "Accept: application/json", a Bearer token when one
    // is known.
    TenantAPI = 0,
    // The authentication server: form-field bodies, the client-credentials header, HTML answers
    // accepted besides JSON.
    Authentication = 1,
};

// Makes configured sessions: a new one on every call, each with its own concurrent
// "completion.queue". Certificates are always verified; a CA file named by the configuration
// is trusted besides the system's.
class QVHTTPSessionManagerFactory {
public:
    // An API session for `tenantID` carries that tenant's token; without a tenant, the
    // authentication manager's token or else the first valid stored tenant's. No token, no
    // Authorization header. May be called from any thread (records are read on the main thread).
    // `timeoutInterval`: seconds a request may go without progress, when not the usual.
    static std::shared_ptr<QVHTTPSessionManager> sessionOfType(QVHTTPSessionType type, const std::string& tenantID,
                                                               ServiceRegistry& registry,
                                                               std::optional<double> timeoutInterval = std::nullopt);
    static std::shared_ptr<QVHTTPSessionManager> sessionOfType(QVHTTPSessionType type,
                                                               const std::string& tenantID = {});

    // The authentication session for a configuration alone (no registry needed).
    static std::shared_ptr<QVHTTPSessionManager> authenticationSession(Configuration& configuration);
};

}  // namespace quorvia
