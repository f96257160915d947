/*
 * Decides when a tenant's settings are fetched and whether its user may unarchive. A tenants
 * answer leads through didRetrieveTenants() to a request; the provider stores the settings and
 * posts a second notification, on which didRetrieveTenantSettings() works out the permission. The
 * tenant is reached only through the functions of `TenantAccess`, so no record is held here.
 */
#include "CoreLib/DataProvider/Tenant/TenantSettings.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

#include <algorithm>
#include <cmath>

namespace quorvia {

namespace {

// Tells a missing list from an empty one: without an array under `key` the result is nullopt,
// while an array without strings gives an empty list. Entries of other types are skipped, so ["a",
// 1, "b"] gives "a" and "b".
std::optional<std::vector<std::string>> stringList(const nlohmann::json& value, const char* key)
{
    if (!value.is_object() || !value.contains(key) || !value[key].is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> list;
    for (const auto& entry : value[key]) {
        if (entry.is_string()) {
            list.push_back(entry.get<std::string>());
        }
    }
    return list;
}

// A missing list matches nobody, just like an empty one.
bool contains(const std::optional<std::vector<std::string>>& list, const std::string& value)
{
    return list && std::find(list->begin(), list->end(), value) != list->end();
}

}  // namespace

TenantSetting TenantSetting::extractSetting(const std::string& key, const nlohmann::json& response)
{
    TenantSetting setting;
    if (!response.is_object() || !response.contains(key) || !response[key].is_object()) {
        return setting;
    }
    const auto& entry = response[key];
    // The type is tested before the value is read, so the text "true" or the number 1 counts as
    // disabled instead of throwing.
    setting.enabled = entry.contains("enabled") && entry["enabled"].is_boolean() && entry["enabled"].get<bool>();
    if (entry.contains("value")) {
        setting.users = stringList(entry["value"], "users");
        setting.roles = stringList(entry["value"], "roles");
    }
    return setting;
}

std::shared_ptr<TenantSettings> TenantSettings::create(std::string tenantID, TenantAccess access,
                                                       NotificationCenter& center)
{
    std::shared_ptr<TenantSettings> settings(new TenantSettings(std::move(tenantID), std::move(access), center));
    // The observers hold only a weak pointer. A shared one would let the center keep the settings
    // alive, and the destructor that removes the observer would not run.
    std::weak_ptr<TenantSettings> weak = settings;
    center.removeObserver(settings.get());
    center.addObserver(settings.get(), kGetTenantsSuccessNotification, [weak](const Notification&) {
        if (auto self = weak.lock())
            self->didRetrieveTenants();
    });
    center.addObserver(settings.get(), kGetTenantSettingsSuccessNotification, [weak](const Notification&) {
        if (auto self = weak.lock())
            self->didRetrieveTenantSettings();
    });
    return settings;
}

std::shared_ptr<TenantSettings> TenantSettings::create(ServiceRegistry& registry, const std::string& tenantID)
{
    // Looks the record up anew at each call, so the functions below follow a tenant that is
    // replaced or removed; without a record there is no token, and role and user are empty. The
    // registry is captured by reference and must outlive these functions.
    auto record = [&registry, tenantID] {
        auto manager = TenantManager::forTenant(tenantID, registry);
        return manager ? manager->tenant() : nullptr;
    };
    TenantAccess access;
    access.hasAccessToken = [record] {
        auto tenant = record();
        return tenant && tenant->hasTokenAccess();
    };
    access.userRole = [record] {
        auto tenant = record();
        return tenant ? tenant->userRole() : std::string();
    };
    access.userID = [record] {
        auto tenant = record();
        return tenant ? tenant->userID() : std::string();
    };
    access.retrieveTenantSettings = [&registry, tenantID] {
        if (auto provider = DataProvider::forTenant(tenantID, registry))
            provider->retrieveTenantSettings();
    };
    return create(tenantID, std::move(access), registry.notificationCenter());
}

TenantSettings::TenantSettings(std::string tenantID, TenantAccess access, NotificationCenter& center)
    : tenantID_(std::move(tenantID)), access_(std::move(access)), center_(center)
{
}

TenantSettings::~TenantSettings() { center_.removeObserver(this); }

void TenantSettings::didRetrieveTenants()
{
    const double now = mainQueue().now();
    // With a last retrieval at 100, an answer at 159 is passed over and one at 160 goes on. The
    // absolute difference keeps a clock that was set back from blocking fetches until it catches
    // up.
    if (lastRetrieval_ && std::fabs(now - *lastRetrieval_) < kRetrievalInterval) {
        return;
    }
    lastRetrieval_ = now;
    if (!access_.hasAccessToken || !access_.hasAccessToken()) {
        return;
    }
    if (access_.retrieveTenantSettings) {
        access_.retrieveTenantSettings();
    }
}

void TenantSettings::didRetrieveTenantSettings()
{
    const std::string role = access_.userRole ? access_.userRole() : std::string();
    const std::string user = access_.userID ? access_.userID() : std::string();
    if (!unarchiving_ || !unarchiving_->enabled) {
        userHasUnarchivingSupport_ = false;
        return;
    }
    // One match is enough: with roles ["admin"] and users ["u7"], the user "u7" may unarchive in
    // any role. An enabled setting without lists permits nobody.
    userHasUnarchivingSupport_ = contains(unarchiving_->roles, role) || contains(unarchiving_->users, user);
}

// Ends the reactions to both notifications while others may still hold the object.
void TenantSettings::tearDown() { center_.removeObserver(this); }

}  // namespace quorvia
