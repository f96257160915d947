/*
 * Probes a tenant with a small read and, when it is answered, lifts the holds on the tenant's
 * record and restarts what depends on it. The work runs in one main-queue block: the record is
 * changed and saved first, then the timeline, the drive and the workspace are set going, and the
 * renewed sign-in is announced last. A failure leaves the record as it was.
 */
#include "CoreLib/DataProvider/Tenant/DPCheckTenantValidity.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

DPCheckTenantValidity::DPCheckTenantValidity(ServiceRegistry& registry) : registry_(registry) {}

std::shared_ptr<DPCheckTenantValidity> DPCheckTenantValidity::self()
{
    return std::static_pointer_cast<DPCheckTenantValidity>(shared_from_this());
}

// Ends the request where a retry would otherwise send it again.
void DPCheckTenantValidity::retry()
{
    QV_LOG_INFO(kLogContextDataProvider, "DPCheckTenantValidity: retry invoked, but tenant validity is not meant to retry.");
    done();
}

HttpSession::Success DPCheckTenantValidity::successBlock()
{
    // The captured shared pointer keeps the request alive until the queued block has run, because
    // the block still reads its tenant and registry.
    return [self = self()](const HttpTaskPtr&, const nlohmann::json&) {
        mainQueue().async([self] {
            const std::string tenantID = self->tenantID();
            QV_LOG_INFO(kLogContextDataProvider, "DPCheckTenantValidity: tenant {} just became valid. Activating it.", tenantID);
            auto manager = TenantManager::forTenant(tenantID, self->registry_);
            auto tenant = manager ? manager->tenant() : nullptr;
            if (tenant) {
                // The service answers: whatever held the tenant (a refusal, two-factor) is over.
                const bool wasRefused = tenant->heldAfterRefusal();
                // The refusal flag is read before it is cleared here, since it decides about the
                // expired mark: a tenant marked expired without a refusal keeps that mark.
                tenant->setInvalidDueToMFA(false);
                tenant->setHeldAfterRefusal(false);
                if (wasRefused)
                    tenant->setExpired(false);
                tenant->setValid(true);
                if (auto general = GeneralStore::daoOf(self->registry_))
                    general->save();
                if (auto timeline = manager->timeline())
                    timeline->startObserving();
                if (auto drive = self->registry_.vfs())
                    drive->resetPathIndex();
                if (auto workspace = self->registry_.workspace())
                    workspace->refreshRootPath();
                // Announced as a renewed sign-in: what waited for it (uploads, downloads) goes.
                self->postNotification(kRefreshTokenSuccessNotification, {{kUserInfoTenantID, tenantID}});
            }
            // Stands outside the condition so that the request also ends when the tenant has no
            // manager or record.
            self->done();
        });
    };
}

// Every error counts as "still not valid", whatever its cause.
HttpSession::Failure DPCheckTenantValidity::failureBlock()
{
    return [self = self()](const HttpTaskPtr&, const Error&) {
        QV_LOG_INFO(kLogContextDataProvider, "DPCheckTenantValidity: Tenant {} is still not valid.", self->tenantID());
        self->done();
    };
}

std::shared_ptr<DPAbstract> DataProvider::checkTenantValidity()
{
    return executeProvider(std::make_shared<DPCheckTenantValidity>(ServiceRegistry::shared()));
}

}  // namespace quorvia
