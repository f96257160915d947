#pragma once

#include "CoreLib/Persistence/MirrorTypes.h"
#include "Platform/ObjectStore/ManagedObject.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DBAccount;
class ManagedObjectContext;
class StatusEffectsService;
struct FetchRequest;

// A tenant the user belongs to (general store). Its tokens are secrets: the record keeps a
// reference into the SecretStore and a digest of the access token for look-ups by token.
class DBTenant : public ManagedObject {
public:
    static constexpr const char* kEntityName = "DBTenant";
    static FetchRequest fetchRequest();

    std::string entityID() const { return stringValue("entityID"); }
    void setEntityID(std::optional<std::string> v) { setString("entityID", std::move(v)); }
    std::string name() const { return stringValue("name"); }
    void setName(std::optional<std::string> v) { setString("name", std::move(v)); }
    std::string filename() const { return stringValue("filename"); }
    void setFilename(std::optional<std::string> v) { setString("filename", std::move(v)); }
    std::string status() const { return stringValue("status"); }
    void setStatus(std::optional<std::string> v) { setString("status", std::move(v)); }
    int syncStatus() const { return static_cast<int>(intValue("syncStatus")); }
    void setSyncStatus(int v) { setInt("syncStatus", v); }

    // Absent when never set; "" is a token that was cleared.
    std::optional<std::string> tokenAccess() const { return secret("tokenAccessRef"); }
    void setTokenAccess(std::optional<std::string> token);
    std::optional<std::string> tokenRefresh() const { return secret("tokenRefreshRef"); }
    void setTokenRefresh(std::optional<std::string> token);
    // True when an access token is stored and not empty, without reading the secret.
    bool hasTokenAccess() const;

    std::string userID() const { return stringValue("userID"); }
    void setUserID(std::optional<std::string> v) { setString("userID", std::move(v)); }
    std::string userEmail() const { return stringValue("userEmail"); }
    void setUserEmail(std::optional<std::string> v) { setString("userEmail", std::move(v)); }
    std::string userFirstname() const { return stringValue("userFirstname"); }
    void setUserFirstname(std::optional<std::string> v) { setString("userFirstname", std::move(v)); }
    std::string userLastname() const { return stringValue("userLastname"); }
    void setUserLastname(std::optional<std::string> v) { setString("userLastname", std::move(v)); }
    std::string userRole() const { return stringValue("userRole"); }
    void setUserRole(std::optional<std::string> v) { setString("userRole", std::move(v)); }
    std::string userStatus() const { return stringValue("userStatus"); }
    void setUserStatus(std::optional<std::string> v) { setString("userStatus", std::move(v)); }

    bool valid() const { return boolValue("valid"); }
    void setValid(bool v) { setBool("valid", v); }
    bool invalidDueToMFA() const { return boolValue("invalidDueToMFA"); }
    void setInvalidDueToMFA(bool v) { setBool("invalidDueToMFA", v); }
    // Refused by the service (blocked, expired) while other tenants stayed usable: kept with its
    // store and unsent work, off the drive, until a check finds it usable again.
    bool heldAfterRefusal() const { return boolValue("heldAfterRefusal"); }
    void setHeldAfterRefusal(bool v) { setBool("heldAfterRefusal", v); }
    // Kept out of use until the service lets the person in again (refused or two-factor).
    bool held() const { return heldAfterRefusal() || invalidDueToMFA(); }
    bool mfaEnforced() const { return boolValue("mfaEnforced"); }
    void setMfaEnforced(bool v) { setBool("mfaEnforced", v); }
    bool expired() const { return boolValue("expired"); }
    void setExpired(bool v) { setBool("expired", v); }
    bool cancelled() const { return boolValue("cancelled"); }
    void setCancelled(bool v) { setBool("cancelled", v); }

    std::optional<Date> lastTokenCheckDate() const { return dateValue("lastTokenCheckDate"); }
    void setLastTokenCheckDate(std::optional<Date> v) { setDate("lastTokenCheckDate", v); }
    std::optional<std::string> lastTimelineID() const { return optionalString("lastTimelineID"); }
    void setLastTimelineID(std::optional<std::string> v) { setString("lastTimelineID", std::move(v)); }
    std::optional<Date> dateCreated() const { return dateValue("dateCreated"); }
    void setDateCreated(std::optional<Date> v) { setDate("dateCreated", v); }
    std::optional<Date> dateModified() const { return dateValue("dateModified"); }
    void setDateModified(std::optional<Date> v) { setDate("dateModified", v); }

    std::shared_ptr<DBAccount> account() const;
    void setAccount(const std::shared_ptr<DBAccount>& account);

    // The digest kept for a token, as `findByAccessToken` looks it up.
    static std::string tokenDigest(const std::string& token);

    NodeType type() const { return NodeTypeTenant; }
    bool synced() const { return syncStatus() == TenantSyncStatusSynced; }
    bool mixed() const { return syncStatus() == TenantSyncStatusMixed; }
    bool syncedOrMixed() const { return synced() || mixed(); }
    bool isDefault() const;
    bool isUserGuest() const { return userRole() == "guest"; }
    bool isUserExternal() const { return userRole() == "external"; }
    // The value of the authorisation header of content and preview transfers.
    std::string authHeader() const;
    // The tenant's folder on the mounted drive.
    std::string fullPath() const;
    // Every other tenant of the general store.
    std::vector<std::shared_ptr<DBTenant>> siblings() const;
    // The folder name at the root of the drive: safe as one path component and, when another
    // tenant has it, with " (id …)".
    std::string uniqueFilename(const std::string& name) const;

    // The rules below read the tenant's own items in `mirror`, the main context of the tenant's
    // store, which the caller gives; with none they see no item.
    bool hasNoSyncedContent(const std::shared_ptr<ManagedObjectContext>& mirror) const;

    // The tenant folder's badge.
    int finderSyncStatus() const;
    int syncStatusUI(const std::shared_ptr<ManagedObjectContext>& mirror) const;
    // Status changes: `effects` are told of each.
    void recalculateSyncStatus(const std::shared_ptr<ManagedObjectContext>& mirror, StatusEffectsService& effects);
    void childBecomeUnsynced(const std::shared_ptr<ManagedObjectContext>& mirror, StatusEffectsService& effects);
    // Main thread only; elsewhere they raise kQVIllegalInvocationException.
    bool hasUnsyncedContent(const std::shared_ptr<ManagedObjectContext>& mirror) const;
    void convertSyncingFilesToUnsynced(const std::shared_ptr<ManagedObjectContext>& mirror, StatusEffectsService& effects);

    void willSave() override;
    void prepareForDeletion() override;
    void didSave() override;

private:
    std::optional<std::string> secret(const std::string& referenceKey) const;
    void setSecret(const std::string& referenceKey, std::optional<std::string> value);

    bool removeSecretsAfterSave_ = false;
};

}  // namespace quorvia
