#include "CoreLib/Timeline/Timeline.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/JsonFields.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/SyncStatusManager.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Timeline/THScheduler.h"
#include "CoreLib/Timeline/TimelinePreprocessor.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/OperationQueue.h"

namespace quorvia {

namespace {

std::shared_ptr<DBTenant> tenantRecord(const std::string& tenantID)
{
    auto general = GeneralStore::daoOf(ServiceRegistry::shared());
    return general ? general->tenant().findByID(tenantID) : nullptr;
}

}  // namespace

Timeline::Timeline(std::string tenantID) : tenantID_(std::move(tenantID)), handlers_(makeTimelineHandlerTable()) {}

Timeline::~Timeline()
{
    NotificationCenter::defaultCenter().removeObserver(this);
}

void Timeline::startForAllTenants()
{
    for (const auto& [tenantID, service] : ServiceRegistry::shared().tenants())
        if (auto manager = TenantManager::forTenant(tenantID))
            if (auto timeline = manager->timeline())
                timeline->startObserving();
}

OperationQueue& Timeline::queue()
{
    std::lock_guard lock(mutex_);
    if (!queue_)
        queue_ = std::make_unique<OperationQueue>("Timeline-Scheduler-Queue", 1);
    return *queue_;
}

TimelinePreprocessor& Timeline::preprocessor()
{
    std::lock_guard lock(mutex_);
    if (!preprocessor_)
        preprocessor_ = std::make_unique<TimelinePreprocessor>();
    return *preprocessor_;
}

std::vector<std::string> Timeline::types() const
{
    std::vector<std::string> keys;
    keys.reserve(handlers_.size());
    for (const auto& [type, handler] : handlers_)
        keys.push_back(type);
    return keys;
}

std::string Timeline::tenantName() const
{
    auto record = tenantRecord(tenantID_);
    return record ? record->name() : tenantID_;
}

void Timeline::startObserving()
{
    if (observing_.load())
        return;
    QV_LOG_INFO(kLogContextTimeline, "Starting timeline for tenant: {}", X(tenantName()));
    observing_.store(true);
    auto record = tenantRecord(tenantID_);
    auto cursor = record ? record->lastTimelineID() : std::nullopt;
    initialized_.store(cursor && !cursor->empty());

    auto& center = NotificationCenter::defaultCenter();
    std::weak_ptr<Timeline> weak = weak_from_this();
    center.removeObserver(this, kTimelineSuccessNotification);
    center.addObserver(this, kTimelineSuccessNotification, [weak](const Notification& notification) {
        if (auto self = weak.lock())
            self->didRetrieveTimeline(notification);
    });
    center.removeObserver(this, kTimelineFailNotification);
    center.addObserver(this, kTimelineFailNotification, [weak](const Notification& notification) {
        if (auto self = weak.lock())
            self->didFailToRetrieveTimeline(notification);
    });

    if (initialized_.load()) {
        // The first fetch comes one interval later, and this scheduler does not release the
        // drive's commands: they wait for the batch that fetch brings.
        queue().addOperation(std::make_shared<THScheduler>(tenantID_, true));
        return;
    }
    if (auto provider = DataProvider::forTenant(tenantID_))
        provider->retrieveTimelineFrom(std::nullopt);
}

void Timeline::stopObserving()
{
    QV_LOG_INFO(kLogContextTimeline, "Stopping timeline for tenant: {}", X(tenantName()));
    observing_.store(false);
    queue().cancelAll();
    // A fetch still on its way belongs to this session; a new start makes its own.
    if (auto provider = DataProvider::forTenant(tenantID_))
        for (const auto& operation : provider->getRestActions())
            if (auto fetch = std::dynamic_pointer_cast<DPAbstract>(operation); fetch && fetch->isTimelineFetch())
                fetch->cancel();
    if (auto general = GeneralStore::daoOf(ServiceRegistry::shared())) {
        if (auto record = general->tenant().findByID(tenantID_)) {
            record->setLastTimelineID(std::nullopt);
            general->save();
        }
    }
    initialized_.store(false);
    NotificationCenter::defaultCenter().removeObserver(this);
}

void Timeline::didRetrieveTimeline(const Notification& notification)
{
    if (stringValue(notification.userInfo, "tenantID") != tenantID_)
        return;
    TimelineBatch batch;
    if (const auto* entries = findValue(notification.userInfo, kUserInfoTimeline)) {
        auto json = JsonFields::fromValue(*entries);
        if (json.is_array())
            for (auto& entry : json)
                batch.push_back(std::move(entry));
    }
    if (!batch.empty())
        batch = preprocessor().process(batch, handlers_);

    auto manager = TenantManager::forTenant(tenantID_);
    if (!batch.empty())
        if (auto status = manager ? manager->statusManager() : nullptr)
            status->timelineProcessingStarted();

    for (const auto& entry : batch) {
        const auto type = TimelineEntryFields::type(entry);
        auto handlerClass = handlers_.find(type);
        if (handlerClass == handlers_.end()) {
            // Only the table's types are asked for; anything else must not stop the batch.
            QV_LOG_WARN(kLogContextTimeline, "Skipping timeline entry {} of unknown type \"{}\".", TimelineEntryFields::id(entry), type);
            continue;
        }
        auto handler = handlerClass->second.make();
        handler->setClassName(handlerClass->second.name);
        handler->setEntry(entry);
        handler->setTenantID(tenantID_);
        queue().addOperation(handler);
    }
    if (observing_.load())
        queueTimelineRetrieveOperation();
    if (!batch.empty())
        if (auto dao = manager ? manager->dao() : nullptr)
            dao->save();
}

void Timeline::didFailToRetrieveTimeline(const Notification& notification)
{
    if (stringValue(notification.userInfo, "tenantID") != tenantID_)
        return;
    queueTimelineRetrieveOperation();
}

std::shared_ptr<THScheduler> Timeline::queueTimelineRetrieveOperation()
{
    auto scheduler = std::make_shared<THScheduler>(tenantID_, false);
    queue().addOperation(scheduler);
    return scheduler;
}

}  // namespace quorvia
