/*
 * Fetches a tenant's settings, stores the two it reads in the tenant's `TenantSettings` and
 * announces the answer. Both are stored before the notification is posted, in the same main-queue
 * block, because the observers work out the permission from the stored values.
 */
#include "CoreLib/DataProvider/Tenant/DPTenantSettings.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Tenant/TenantSettings.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Http/HttpURL.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

namespace quorvia {

DPTenantSettings::DPTenantSettings(ServiceRegistry& registry) : registry_(registry)
{
    setNotificationNameSuccess(kGetTenantSettingsSuccessNotification);
    setNotificationNameFail(kGetTenantSettingsFailNotification);
}

std::shared_ptr<DPTenantSettings> DPTenantSettings::self()
{
    return std::static_pointer_cast<DPTenantSettings>(shared_from_this());
}

std::string DPTenantSettings::path() const { return "tenant/" + percentEncode(tenantID()) + "/settings"; }

HttpSession::Success DPTenantSettings::successBlock()
{
    return [self = self()](const HttpTaskPtr&, const nlohmann::json& answer) {
        mainQueue().async([self, answer] {
            // A key missing from the answer still gives a setting, a disabled one, and it replaces
            // the earlier value: an answer without "unarchiving" therefore takes the permission
            // away.
            auto archiving = TenantSetting::extractSetting("archiving", answer);
            auto unarchiving = TenantSetting::extractSetting("unarchiving", answer);
            auto manager = TenantManager::forTenant(self->tenantID(), self->registry_);
            // Null when the tenant has no manager or its settings are of another type. The values
            // are then dropped, but the notification and the end of the request still follow.
            if (auto settings = manager ? std::dynamic_pointer_cast<TenantSettings>(manager->settings()) : nullptr) {
                settings->setArchiving(std::move(archiving));
                settings->setUnarchiving(std::move(unarchiving));
            }
            // Every tenant's settings evaluate themselves again; the answer names no tenant.
            NotificationCenter::defaultCenter().post(self->notificationNameSuccess());
            self->done();
        });
    };
}

std::shared_ptr<DPAbstract> DataProvider::retrieveTenantSettings()
{
    return executeProvider(std::make_shared<DPTenantSettings>(ServiceRegistry::shared()));
}

}  // namespace quorvia
