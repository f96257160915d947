#include "CoreLib/Timeline/Timeline.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/KeptWorkGathering.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Timeline/THScheduler.h"
#include "CoreLib/Timeline/TimelinePreprocessor.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/OperationQueue.h"

#include <chrono>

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
    auto record = tenantRecord(tenantID_);
    // A held tenant's timeline waits for the check that lets it in again, whoever asks.
    if (record && record->held()) {
        QV_LOG_INFO(kLogContextTimeline, "Not starting the timeline of held tenant: {}", X(tenantName()));
        return;
    }
    QV_LOG_INFO(kLogContextTimeline, "Starting timeline for tenant: {}", X(tenantName()));
    observing_.store(true);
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

namespace {

// Reads and preprocesses a batch on the queue's own thread, then hands it to the main thread,
// holding the timeline's one-wide queue until the handlers stand behind it: each of the
// preprocessor's steps copies the batch, which for thousands of entries kept the main thread for
// a quarter second. The handlers are queued a slice of a turn at a time (a thousand made one
// stretch of tens of milliseconds); none starts before the last is queued. The batch's gathering
// of kept-work notices is held from the first slice on, and handed to the operation that ends it.
class BatchPreparation : public Operation {
public:
    using Apply = std::function<std::size_t(const TimelineBatch&, std::size_t from, std::shared_ptr<KeptWorkGathering::Hold>& pass)>;

    BatchPreparation(std::string text, std::function<TimelineBatch(const std::string&)> prepare, Apply apply)
        : text_(std::move(text)), prepare_(std::move(prepare)), apply_(std::move(apply))
    {
    }

    void main() override
    {
        auto prepared = std::make_shared<TimelineBatch>(prepare_(text_));
        text_.clear();
        applyFrom(std::static_pointer_cast<BatchPreparation>(shared_from_this()), std::move(prepared), 0);
    }

private:
    static void applyFrom(std::shared_ptr<BatchPreparation> self, std::shared_ptr<TimelineBatch> prepared, std::size_t from)
    {
        mainQueue().async([self, prepared, from] {
            // A stop in between cancels the handlers queued so far and queues nothing more; what
            // those handlers gathered is told.
            if (self->isCancelled()) {
                self->pass_.reset();
                self->done();
                return;
            }
            const std::size_t next = self->apply_(*prepared, from, self->pass_);
            if (next < prepared->size()) {
                applyFrom(self, prepared, next);
                return;
            }
            self->pass_.reset();
            self->done();
        });
    }

    std::string text_;
    std::function<TimelineBatch(const std::string&)> prepare_;
    Apply apply_;
    std::shared_ptr<KeptWorkGathering::Hold> pass_;  // main thread
};

// Queued behind a batch's handlers: once they have all ended, the kept-work notices they
// gathered are told as one. It runs cancelled or not, so a stop does not keep the notice.
class GatheredNoticesTelling : public Operation {
public:
    explicit GatheredNoticesTelling(std::shared_ptr<KeptWorkGathering::Hold> pass) : pass_(std::move(pass)) {}

    bool startsOnMain() const override { return true; }
    void start() override
    {
        setExecuting(true);
        auto self = std::static_pointer_cast<GatheredNoticesTelling>(shared_from_this());
        onMain([self] {
            self->pass_.reset();
            self->done();
        });
    }

private:
    std::shared_ptr<KeptWorkGathering::Hold> pass_;
};

}  // namespace

void Timeline::didRetrieveTimeline(const Notification& notification)
{
    if (stringValue(notification.userInfo, "tenantID") != tenantID_)
        return;
    if (integerValue(notification.userInfo, kUserInfoTimelineCount).value_or(0) <= 0) {
        if (observing_.load())
            queueTimelineRetrieveOperation();
        return;
    }
    if (auto manager = TenantManager::forTenant(tenantID_))
        if (auto status = manager->statusManager())
            status->timelineProcessingStarted();
    std::weak_ptr<Timeline> weak = weak_from_this();
    const auto last = stringValue(notification.userInfo, kUserInfoTimelineLast);
    queue().addOperation(std::make_shared<BatchPreparation>(
        stringValue(notification.userInfo, kUserInfoTimeline).value_or("[]"),
        [weak](const std::string& text) {
            auto self = weak.lock();
            TimelineBatch batch;
            auto json = nlohmann::json::parse(text, nullptr, false);
            if (!self || !json.is_array())
                return batch;
            for (auto& entry : json)
                batch.push_back(std::move(entry));
            return self->preprocessor().process(batch, self->handlers_);
        },
        [weak, last](const TimelineBatch& prepared, std::size_t from, std::shared_ptr<KeptWorkGathering::Hold>& pass) {
            auto self = weak.lock();
            return self ? self->queueHandlers(prepared, from, last, pass) : prepared.size();
        }));
}

std::size_t Timeline::queueHandlers(const TimelineBatch& batch, std::size_t from, const std::optional<std::string>& last,
                                    std::shared_ptr<KeptWorkGathering::Hold>& pass)
{
    constexpr auto kSlice = std::chrono::milliseconds(2);  // the main queue's own slice
    const auto sliceEnd = std::chrono::steady_clock::now() + kSlice;
    // The removals of one batch tell the person once: an erased folder comes as an entry for
    // each of its documents and one for the folder.
    if (!pass)
        pass = KeptWorkGathering::hold(tenantID_);
    for (std::size_t index = from; index < batch.size(); ++index) {
        if (index > from && std::chrono::steady_clock::now() >= sliceEnd)
            return index;
        const auto& entry = batch[index];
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
    queue().addOperation(std::make_shared<GatheredNoticesTelling>(std::move(pass)));
    if (observing_.load())
        queueTimelineRetrieveOperation(last);
    if (auto manager = TenantManager::forTenant(tenantID_))
        if (auto dao = manager->dao())
            dao->save();
    return batch.size();
}

void Timeline::didFailToRetrieveTimeline(const Notification& notification)
{
    if (stringValue(notification.userInfo, "tenantID") != tenantID_)
        return;
    queueTimelineRetrieveOperation();
}

std::shared_ptr<THScheduler> Timeline::queueTimelineRetrieveOperation(std::optional<std::string> cursorAfterBatch)
{
    auto scheduler = std::make_shared<THScheduler>(tenantID_, false, std::move(cursorAfterBatch));
    queue().addOperation(scheduler);
    return scheduler;
}

}  // namespace quorvia
