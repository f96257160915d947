/*
 * Turns a bearer token into the tenant and user it speaks for, or throws a 401 whose text names
 * the reason.
 */
#include "RefServer/Authentication.h"

#include "RefServer/ApiError.h"
#include "RefServer/HttpUtil.h"

namespace quorvia::refserver {
namespace {

ApiError unauthorized(const char* text) {
    ApiError error(401, text);
    error.bareText = true;
    return error;
}

}  // namespace

Caller authenticate(ServiceState& state, const httplib::Request& request, bool tenantMustBeUsable, Json& journal) {
    std::string token = http::bearerToken(request);
    if (token.empty()) throw unauthorized("Unknown or expired token");
    auto grant = state.grantForAccessToken(token);
    if (!grant) throw unauthorized("Unknown or expired token");
    Tenant* tenant = state.tenant(grant->tenantID);
    // A token can outlive its tenant or user, so both are looked up again and a miss reads like an
    // unknown token.
    if (tenant == nullptr || tenant->users.count(grant->userID) == 0) throw unauthorized("Unknown or expired token");
    // Journalled before the state checks, so a request refused for an expired tenant or a blocked
    // user still shows whose it was.
    journal["tenant"] = grant->tenantID;
    journal["user"] = grant->userID;
    if (tenantMustBeUsable) {
        const TenantUser& user = tenant->users.at(grant->userID);
        if (tenant->expired || tenant->cancelled) throw unauthorized("Tenant has expired");
        if (user.blocked) throw unauthorized("Access is blocked");
        if (tenant->mfaEnforced && user.mfaPending) throw unauthorized("Two-factor authentication enforced");
    }
    return Caller{tenant, grant->userID, grant->accountEmail};
}

}  // namespace quorvia::refserver
