#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "RefServer/BodyStore.h"
#include "RefServer/Model.h"

namespace quorvia::refserver {

struct TokenPair {
    std::string access;
    std::string refresh;
};

// Everything the service knows. Not thread-safe: the server holds its state lock around
// every use. Tokens and codes are kept by their SHA-256 only.
class ServiceState {
public:
    explicit ServiceState(std::shared_ptr<BodyStore> bodies);

    // Settings a seed may change.
    Millis tokenLifetime = 3600 * 1000;
    Millis codeLifetime = 60 * 1000;
    Millis loginSessionLifetime = 15 * 60 * 1000;

    std::map<std::string, OAuthClient> clients;
    std::map<std::string, Account> accounts;  // by e-mail
    std::map<std::string, Tenant> tenants;
    std::optional<UpdatePublication> update;

    BodyStore& bodies() { return *bodies_; }

    // Drops every record and, unless kept, every body (the timeline sequence keeps counting,
    // so entry ids are never reused).
    void clear(bool keepBodies = false);

    // Everything, counters and token hashes included, for a state file; fromJson replaces
    // the records (not the bodies) and throws on a file that is not ours.
    Json toJson() const;
    void fromJson(const Json& json);

    // A fresh identifier, unique across kinds and tenants: prefix + counter.
    std::string newID(const std::string& prefix);
    // Records an identifier given by a seed; false when it is already taken.
    bool claimID(const std::string& id);
    bool idTaken(const std::string& id) const { return usedIDs_.count(id) > 0; }

    // A version date unique within the tenant: the wanted millisecond, bumped on collision.
    Millis allocateVersionDate(Tenant& tenant, Millis wanted);

    // Appends to the tenant's timeline; "id" is assigned here (strictly increasing).
    const TimelineEntry& appendEntry(Tenant& tenant, Json entry);
    const TimelineEntry& appendEvent(Tenant& tenant, const std::string& type, const std::string& creator,
                                     Json details);
    static std::string entryID(std::uint64_t sequence);
    static std::optional<std::uint64_t> entrySequence(const std::string& id);

    Tenant* tenant(const std::string& id);
    TenantUser* userOfAccount(Tenant& tenant, const std::string& email);

    TokenPair issueTokens(const std::string& tenantID, const std::string& userID, const std::string& email);
    std::optional<Grant> grantForAccessToken(const std::string& token) const;
    // Consumes the refresh token (they rotate); nullopt when unknown.
    std::optional<Grant> takeRefreshToken(const std::string& token);
    void expireAccessTokens(const std::string& tenantID);
    void revokeRefreshTokens(const std::string& tenantID);

    std::string issueCode(const AuthorizationCode& code);
    std::optional<AuthorizationCode> takeCode(const std::string& code);

    std::string startLoginSession(LoginSession session);
    LoginSession* loginSession(const std::string& sid);

private:
    std::shared_ptr<BodyStore> bodies_;
    std::set<std::string> usedIDs_;
    std::uint64_t nextID_ = 1;
    std::uint64_t nextEntry_ = 1;
    std::map<std::string, Grant> accessTokens_;   // by SHA-256 of the token
    std::map<std::string, Grant> refreshTokens_;  // by SHA-256 of the token
    std::map<std::string, AuthorizationCode> codes_;
    std::map<std::string, LoginSession> loginSessions_;
};

}  // namespace quorvia::refserver
