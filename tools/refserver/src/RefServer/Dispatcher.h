#pragma once

#include <string>

#include <httplib.h>

#include "RefServer/ApiRoutes.h"
#include "RefServer/AuthRoutes.h"
#include "RefServer/ControlRoutes.h"
#include "RefServer/ServerContext.h"

namespace quorvia::refserver {

// Every request passes here: the control area (loopback only), then the injected faults,
// then the area's routes; the answer is written to the journal.
class Dispatcher {
public:
    explicit Dispatcher(ServerContext& context) : context_(context), api_(context), auth_(context), control_(context) {}

    void handle(const httplib::Request& request, httplib::Response& response);

private:
    // Applies a fault; true when the request has been answered (or dropped) by it.
    bool applyFault(const httplib::Request& request, httplib::Response& response, Json& journal);
    void route(const httplib::Request& request, httplib::Response& response, Json& journal);

    ServerContext& context_;
    ApiRoutes api_;
    AuthRoutes auth_;
    ControlRoutes control_;
};

}  // namespace quorvia::refserver
