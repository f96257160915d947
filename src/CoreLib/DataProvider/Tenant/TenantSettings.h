#pragma once

#include "CoreLib/Base/Services/TenantSettingsService.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class NotificationCenter;
class ServiceRegistry;

// One administrative setting of a tenant as the service sends it.
struct TenantSetting {
    bool enabled = false;
    std::optional<std::vector<std::string>> users;  // set only when the answer lists users
    std::optional<std::vector<std::string>> roles;  // set only when the answer lists roles

    // The setting under `key` of a settings answer; disabled and without lists when missing.
    static TenantSetting extractSetting(const std::string& key, const nlohmann::json& response);
};

// A tenant's "archiving" and "unarchiving" settings and whether the signed-in user may
// unarchive. Fetched again after every tenants answer, at most once a minute. Main thread.
class TenantSettings : public TenantSettingsService, public std::enable_shared_from_this<TenantSettings> {
public:
    // What the settings need of their tenant: its record's token and user, and the request.
    struct TenantAccess {
        std::function<bool()> hasAccessToken;
        std::function<std::string()> userRole;
        std::function<std::string()> userID;
        std::function<void()> retrieveTenantSettings;
    };

    static constexpr double kRetrievalInterval = 60.0;

    // Observes the tenants and settings answers of every tenant on `center`.
    static std::shared_ptr<TenantSettings> create(std::string tenantID, TenantAccess access,
                                                  NotificationCenter& center);
    // The settings of a tenant of the registry's table: its record and its data provider.
    static std::shared_ptr<TenantSettings> create(ServiceRegistry& registry, const std::string& tenantID);
    ~TenantSettings() override;

    const std::string& tenantID() const { return tenantID_; }
    // Seconds on the main queue's clock; empty until the first fetch was asked for.
    std::optional<double> lastRetrieval() const { return lastRetrieval_; }
    const std::optional<TenantSetting>& archiving() const { return archiving_; }
    void setArchiving(TenantSetting setting) { archiving_ = std::move(setting); }
    const std::optional<TenantSetting>& unarchiving() const { return unarchiving_; }
    void setUnarchiving(TenantSetting setting) { unarchiving_ = std::move(setting); }
    bool userHasUnarchivingSupport() const { return userHasUnarchivingSupport_; }

    // The fetch rule, after any tenants answer.
    void didRetrieveTenants();
    // Re-evaluates the permission, after any tenant's settings answer.
    void didRetrieveTenantSettings();
    void tearDown() override;

private:
    TenantSettings(std::string tenantID, TenantAccess access, NotificationCenter& center);

    const std::string tenantID_;
    const TenantAccess access_;
    NotificationCenter& center_;
    std::optional<double> lastRetrieval_;
    std::optional<TenantSetting> archiving_;
    std::optional<TenantSetting> unarchiving_;
    bool userHasUnarchivingSupport_ = false;
};

}  // namespace quorvia
