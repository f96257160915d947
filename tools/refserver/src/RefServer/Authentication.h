#pragma once

#include <string>

#include <httplib.h>

#include "RefServer/ServiceState.h"

namespace quorvia::refserver {

// Who an API request speaks for, from its bearer token.
struct Caller {
    Tenant* tenant = nullptr;
    std::string userID;
    std::string accountEmail;
};

// Throws a 401 ApiError with the bare text the client tells apart. With `tenantMustBeUsable`
// the tenant's and the user's states are checked too. Needs the state lock.
Caller authenticate(ServiceState& state, const httplib::Request& request, bool tenantMustBeUsable, Json& journal);

}  // namespace quorvia::refserver
