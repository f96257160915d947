/*
 * Holds the service's records in memory and hands out what must be unique or short-lived: ids,
 * version dates, timeline numbers, tokens, login codes and login sessions. Access tokens, refresh
 * tokens and codes are stored under their SHA-256 hash; the plain text goes back to the caller
 * once and is hashed again for each lookup. Expired items are refused when looked up, and some
 * maps are also swept when a new item is issued. Nothing here takes a lock, so callers sharing the
 * state must hold one.
 */
#include "RefServer/ServiceState.h"

#include <cstdio>

#include "RefServer/Crypto.h"
#include "RefServer/Dates.h"

namespace quorvia::refserver {
namespace {

template <typename Map>
void dropExpired(Map& map, Millis now) {
    // erase() returns the next element, so the iterator advances by hand just in the other branch.
    // An item expiring exactly now is dropped, matching the `<=` in the lookups.
    for (auto it = map.begin(); it != map.end();) {
        if (it->second.expires <= now) {
            it = map.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

ServiceState::ServiceState(std::shared_ptr<BodyStore> bodies) : bodies_(std::move(bodies)) {}

// nextID_ and nextEntry_ are not reset, so generated ids and timeline numbers keep rising after a
// reload. With `keepBodies` the body store is left as it is.
void ServiceState::clear(bool keepBodies) {
    clients.clear();
    accounts.clear();
    tenants.clear();
    update.reset();
    usedIDs_.clear();
    accessTokens_.clear();
    refreshTokens_.clear();
    codes_.clear();
    loginSessions_.clear();
    if (!keepBodies) bodies_->clear();
    tokenLifetime = 3600 * 1000;
    codeLifetime = 60 * 1000;
}

std::string ServiceState::newID(const std::string& prefix) {
    for (;;) {
        // One counter serves all prefixes. Ids claimed by a seed are skipped: if the counter is at
        // 7 and "d7" is taken, the result is "d8".
        std::string id = prefix + std::to_string(nextID_++);
        if (usedIDs_.insert(id).second) {
            return id;
        }
    }
}

bool ServiceState::claimID(const std::string& id) { return usedIDs_.insert(id).second; }

Millis ServiceState::allocateVersionDate(Tenant& tenant, Millis wanted) {
    // Moves on a millisecond at a time until the date is free in this tenant: with 1000 and 1001
    // taken, a wish for 1000 gives 1002.
    while (!tenant.usedVersionDates.insert(wanted).second) {
        ++wanted;
    }
    return wanted;
}

std::string ServiceState::entryID(std::uint64_t sequence) {
    char text[32];
    // Padding to 12 digits makes ids sort as text in the order of their numbers, up to that width:
    // 42 becomes "e000000000042".
    std::snprintf(text, sizeof text, "e%012llu", static_cast<unsigned long long>(sequence));
    return text;
}

std::optional<std::uint64_t> ServiceState::entrySequence(const std::string& id) {
    // Accepts "e" followed by 1 to 20 digits. The padding is not required, so "e42" and
    // "e000000000042" both give 42.
    if (id.size() < 2 || id[0] != 'e' || id.size() > 21) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < id.size(); ++i) {
        if (id[i] < '0' || id[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(id[i] - '0');
    }
    return value;
}

const TimelineEntry& ServiceState::appendEntry(Tenant& tenant, Json entry) {
    TimelineEntry stored;
    stored.sequence = nextEntry_++;
    // Anything but an object is replaced by an empty one, because setting a key on a string or an
    // array would throw.
    if (!entry.is_object()) {
        entry = Json::object();
    }
    entry["id"] = entryID(stored.sequence);
    stored.json = std::move(entry);
    tenant.timeline.push_back(std::move(stored));
    return tenant.timeline.back();
}

const TimelineEntry& ServiceState::appendEvent(Tenant& tenant, const std::string& type, const std::string& creator,
                                               Json details) {
    Json entry = {{"type", type}, {"creator", creator}, {"details", std::move(details)},
                  {"date", formatDate(nowMillis())}};
    return appendEntry(tenant, std::move(entry));
}

Tenant* ServiceState::tenant(const std::string& id) {
    auto found = tenants.find(id);
    return found == tenants.end() ? nullptr : &found->second;
}

TenantUser* ServiceState::userOfAccount(Tenant& tenant, const std::string& email) {
    for (auto& [id, user] : tenant.users) {
        // Users without an account have an empty accountEmail; without the first test, an empty
        // e-mail would match one of them.
        if (!email.empty() && user.accountEmail == email) {
            return &user;
        }
    }
    return nullptr;
}

TokenPair ServiceState::issueTokens(const std::string& tenantID, const std::string& userID, const std::string& email) {
    Millis now = nowMillis();
    dropExpired(accessTokens_, now);
    TokenPair pair{crypto::randomHex(24), crypto::randomHex(24)};
    accessTokens_[crypto::sha256Hex(pair.access)] = Grant{tenantID, userID, email, now + tokenLifetime};
    // 30 days are 2592000000 ms, more than a 32-bit int can hold, hence the LL. This lifetime is
    // fixed, while that of access tokens follows tokenLifetime.
    refreshTokens_[crypto::sha256Hex(pair.refresh)] = Grant{tenantID, userID, email, now + 30LL * 24 * 3600 * 1000};
    return pair;
}

std::optional<Grant> ServiceState::grantForAccessToken(const std::string& token) const {
    auto found = accessTokens_.find(crypto::sha256Hex(token));
    if (found == accessTokens_.end() || found->second.expires <= nowMillis()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<Grant> ServiceState::takeRefreshToken(const std::string& token) {
    auto found = refreshTokens_.find(crypto::sha256Hex(token));
    if (found == refreshTokens_.end()) {
        return std::nullopt;
    }
    Grant grant = found->second;
    // Erased before the expiry check, so a token works once at most; a caller that wants to
    // continue must issue a new pair.
    refreshTokens_.erase(found);
    if (grant.expires <= nowMillis()) {
        return std::nullopt;
    }
    return grant;
}

void ServiceState::expireAccessTokens(const std::string& tenantID) {
    // An empty tenant id matches all tenants. Refresh tokens are untouched, so clients can still
    // renew.
    std::erase_if(accessTokens_, [&](const auto& item) { return tenantID.empty() || item.second.tenantID == tenantID; });
}

void ServiceState::revokeRefreshTokens(const std::string& tenantID) {
    std::erase_if(refreshTokens_, [&](const auto& item) { return tenantID.empty() || item.second.tenantID == tenantID; });
}

// The caller must have set `expires`; it is stored as given, unlike in startLoginSession, which
// sets it itself.
std::string ServiceState::issueCode(const AuthorizationCode& code) {
    dropExpired(codes_, nowMillis());
    std::string text = crypto::randomHex(16);
    codes_[crypto::sha256Hex(text)] = code;
    return text;
}

std::optional<AuthorizationCode> ServiceState::takeCode(const std::string& code) {
    auto found = codes_.find(crypto::sha256Hex(code));
    if (found == codes_.end()) {
        return std::nullopt;
    }
    AuthorizationCode taken = found->second;
    // As with refresh tokens, a code is used up by the first attempt, even when it turns out to be
    // expired.
    codes_.erase(found);
    if (taken.expires <= nowMillis()) {
        return std::nullopt;
    }
    return taken;
}

std::string ServiceState::startLoginSession(LoginSession session) {
    dropExpired(loginSessions_, nowMillis());
    std::string sid = crypto::randomHex(16);
    session.expires = nowMillis() + loginSessionLifetime;
    loginSessions_[sid] = std::move(session);
    return sid;
}

// The pointer leads into the map, so changes through it persist. Looking a session up doesn't
// extend its life.
LoginSession* ServiceState::loginSession(const std::string& sid) {
    auto found = loginSessions_.find(sid);
    if (found == loginSessions_.end() || found->second.expires <= nowMillis()) {
        return nullptr;
    }
    return &found->second;
}

}  // namespace quorvia::refserver
