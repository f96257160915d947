#pragma once

#include <string>

#include <httplib.h>

#include "RefServer/ServerContext.h"

namespace quorvia::refserver {

// "/_control/…": what tests and the demo use to shape the service (reset and seed, faults,
// tenant states, tokens, acting as another user, events no REST call makes, the journal).
// Only loopback peers reach it.
class ControlRoutes {
public:
    explicit ControlRoutes(ServerContext& context) : context_(context) {}

    // `path` is relative to "/_control/".
    void handle(const httplib::Request& request, httplib::Response& response, const std::string& path);

private:
    Json event(const Json& body);
    Json tenantState(const std::string& tenantID);

    ServerContext& context_;
};

// Replaces the state with the seed and forgets faults and journal entries.
void resetService(ServerContext& context, const Json& seed);

}  // namespace quorvia::refserver
