#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace quorvia {

class HttpSession;
class ServiceRegistry;

// The answer of one synchronous request of the repair.
struct ReindexAnswer {
    // An answer arrived and its status is within 200-299.
    bool valid = false;
    long statusCode = 0;
    // The body read as JSON; null when there is none or it is not JSON.
    nlohmann::json body;
    bool bodyIsJSON = false;
};

// Synchronous JSON requests to the service's API with the tenant's bearer header, as the repair
// sends them from its own queues. Never called on the main thread.
class ReindexRequest {
public:
    ReindexRequest(ServiceRegistry& registry, std::string authHeader);

    ReindexAnswer get(const std::string& path, const nlohmann::json& query = nlohmann::json::object());
    ReindexAnswer post(const std::string& path, const nlohmann::json& body);

    const std::shared_ptr<HttpSession>& session() const { return session_; }

private:
    ReindexAnswer send(const std::string& method, const std::string& path, const nlohmann::json& parameters);

    std::shared_ptr<HttpSession> session_;
};

}  // namespace quorvia
