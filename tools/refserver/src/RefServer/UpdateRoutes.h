#pragma once

#include <string>

#include <httplib.h>

#include "RefServer/ServerContext.h"

namespace quorvia::refserver {

// The public download host: the update-information document at "/updates/{link id}" and
// the installer package it names. No authorisation, as the client fetches them.
class UpdateRoutes {
public:
    explicit UpdateRoutes(ServerContext& context) : context_(context) {}
    // `path` is relative to "/updates/".
    void handle(const httplib::Request& request, httplib::Response& response, const std::string& path);

private:
    ServerContext& context_;
};

// Publishes a release: {"link-id"?, "version", "release_notes"?, "package-size"?, "corrupt"?}.
// The package is made up (its content follows from the version) and its SHA-512 computed;
// with "corrupt" the served bytes differ from that digest. Throws ApiError for bad input.
void publishUpdate(ServiceState& state, const Json& request);

}  // namespace quorvia::refserver
