#include "CoreLib/Timeline/THScheduler.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Timeline/Timeline.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

namespace quorvia {

THScheduler::THScheduler(std::string tenantID, bool skipProcessingEndedNotification, std::optional<std::string> cursorAfterBatch)
    : skipProcessingEndedNotification_(skipProcessingEndedNotification), cursorAfterBatch_(std::move(cursorAfterBatch))
{
    setTenantID(std::move(tenantID));
}

void THScheduler::start()
{
    if (!started()) {
        QV_LOG_WARN(kLogContextTimeline, "Exiting THScheduler since it's cancelled.");
        done();
        return;
    }
    auto self = std::static_pointer_cast<THScheduler>(shared_from_this());
    // The queue starts it on the main thread, which does all of its work: this runs every few
    // seconds per tenant, and every hop between threads is a wakeup.
    onMain([self] {
        if (self->cursorAfterBatch_ && !self->isCancelled())
            self->storeCursor(*self->cursorAfterBatch_);
        if (!self->skipProcessingEndedNotification_)
            NotificationCenter::defaultCenter().post(kTimelineProcessingFinishedNotification, {{"tenantID", self->tenantID()}});
        mainQueue().after(kTimelineProcessingEndedDelay, [self] {
            auto manager = TenantManager::forTenant(self->tenantID());
            if (auto status = manager ? manager->statusManager() : nullptr)
                status->timelineProcessingEnded();
        });
        mainQueue().after(kTimelineQueryInterval, [self] { self->fetchOrPostpone(); });
    });
}

void THScheduler::storeCursor(const std::string& cursor)
{
    auto general = GeneralStore::daoOf(ServiceRegistry::shared());
    auto tenant = general ? general->tenant().findByID(tenantID()) : nullptr;
    if (!tenant)
        return;
    tenant->setLastTimelineID(cursor);
    general->save();
}

void THScheduler::fetchOrPostpone()
{
    auto manager = TenantManager::forTenant(tenantID());
    auto provider = DataProvider::forTenant(tenantID());
    // An upload on its way holds nothing back: the handlers know its version as the client's
    // own by the bytes it sent, and every other change comes in its usual time.
    if (provider && provider->hasOngoingDeleteAction()) {
        if (auto timeline = std::dynamic_pointer_cast<Timeline>(manager ? manager->timeline() : nullptr))
            timeline->queueTimelineRetrieveOperation();
        done();
        return;
    }
    if (isCancelled()) {
        QV_LOG_INFO(kLogContextTimeline, "Not scheduling next timeline retrieval since scheduler is canceled.");
        done();
        return;
    }
    if (provider) {
        auto general = GeneralStore::daoOf(ServiceRegistry::shared());
        auto record = general ? general->tenant().findByID(tenantID()) : nullptr;
        provider->retrieveTimelineFrom(record ? record->lastTimelineID() : std::nullopt);
    }
    done();
}

}  // namespace quorvia
