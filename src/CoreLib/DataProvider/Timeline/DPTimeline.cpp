#include "CoreLib/DataProvider/Timeline/DPTimeline.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/JsonFields.h"
#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/GlobalQueue.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <typeinfo>

namespace quorvia {

DPTimeline::DPTimeline(std::optional<std::string> timelineID)
    : timelineID_(std::move(timelineID)), lastTimelineID_(timelineID_)
{
}

std::optional<std::string> DPTimeline::lastTimelineID() const
{
    std::lock_guard lock(mutex_);
    return lastTimelineID_;
}

std::uint64_t DPTimeline::offset() const
{
    std::lock_guard lock(mutex_);
    return offset_;
}

std::shared_ptr<TimelineService> DPTimeline::timeline() const
{
    auto manager = TenantManager::forTenant(tenantID());
    return manager ? manager->timeline() : nullptr;
}

bool DPTimeline::observed() const
{
    auto tenantTimeline = timeline();
    return tenantTimeline && tenantTimeline->isObserved();
}

nlohmann::json DPTimeline::params() const
{
    auto tenantTimeline = timeline();
    const bool scroll = tenantTimeline && tenantTimeline->initialized();
    nlohmann::json inner = {{"types", tenantTimeline ? tenantTimeline->types() : std::vector<std::string>()},
                            {"rows", kRows}};
    std::lock_guard lock(mutex_);
    if (!scroll) {
        searchApiUsed_ = true;
        inner["offset"] = 0;
        inner["rows"] = 1;
    } else if (lastTimelineID_ && !lastTimelineID_->empty() && *lastTimelineID_ != kCursorBeforeFirstEntry) {
        inner["previous-id"] = *lastTimelineID_;
    }
    return {{"action", scroll ? "scroll" : "search"}, {"params", inner}};
}

void DPTimeline::start()
{
    if (!started()) {
        done();
        return;
    }
    if (!observed()) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<DPTimeline>(shared_from_this());
    onMain([self] { self->POST(); });
}

void DPTimeline::retry() { postAgain(); }

HttpCompletionExecutor DPTimeline::answerExecutor() const
{
    return [](std::function<void()> work) { mainQueue().async(std::move(work)); };
}

void DPTimeline::postAgain()
{
    if (isCancelled() || !observed()) {
        done();
        return;
    }
    POST();
}

bool DPTimeline::isEqual(const DPAbstract& other) const
{
    return typeid(other) == typeid(*this) && static_cast<const DPTimeline&>(other).timelineID_ == timelineID_;
}

std::size_t DPTimeline::hash() const { return std::hash<std::string>()(timelineID_.value_or(std::string())); }

HttpSession::Success DPTimeline::successBlock()
{
    auto self = std::static_pointer_cast<DPTimeline>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json& responseObject) { self->handleAnswer(responseObject); };
}

void DPTimeline::handleAnswer(const nlohmann::json& responseObject)
{
    // A fetch of a stopped session: its answer would start a second scheduler chain beside the
    // new session's and put back the cursor the stop cleared.
    if (isCancelled()) {
        done();
        return;
    }
    const auto& entries = JsonFields::array(responseObject, "entries");
    std::optional<std::string> lastOfAnswer = entries.empty() ? std::nullopt : JsonFields::string(entries.back(), "id");
    bool searched = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries)
            timelineEntries_.push_back(entry);
        searched = searchApiUsed_;
        if (searched) {
            timelineEntries_ = nlohmann::json::array();
            searchApiUsed_ = false;
        }
    }
    if (searched) {
        QV_LOG_INFO(kLogContextDataProvider, "DPTimeline search mode success.");
        if (auto tenantTimeline = timeline())
            tenantTimeline->setInitialized(true);
        if (lastOfAnswer) {
            {
                std::lock_guard lock(mutex_);
                lastTimelineID_ = lastOfAnswer;
            }
            storeCursor(*lastOfAnswer);
            postAgain();
            return;
        }
        storeCursor(kCursorBeforeFirstEntry);
        report();
        return;
    }
    if (entries.size() == kRows) {
        {
            std::lock_guard lock(mutex_);
            // The next page always starts after this one, also when the fetch began without a
            // cursor: otherwise a full page would be asked for again and again.
            if (lastOfAnswer)
                lastTimelineID_ = lastOfAnswer;
            offset_ += kRows;
        }
        postAgain();
        return;
    }
    report();
}

void DPTimeline::report()
{
    nlohmann::json gathered = nlohmann::json::array();
    {
        std::lock_guard lock(mutex_);
        std::swap(gathered, timelineEntries_);
    }
    // An empty answer, the one every poll at rest brings, is posted at once.
    if (gathered.empty()) {
        deliver(0, gathered.dump(), std::nullopt);
        return;
    }
    // A batch of thousands of entries took the main thread for a quarter second as a value
    // tree to post; as text it is made off the main thread and read off it by the timeline.
    auto self = std::static_pointer_cast<DPTimeline>(shared_from_this());
    globalQueue().async([self, gathered = std::move(gathered)] {
        const auto count = static_cast<std::int64_t>(gathered.size());
        auto last = gathered.empty() ? std::nullopt : JsonFields::string(gathered.back(), "id");
        auto text = std::make_shared<std::string>(gathered.dump());
        mainQueue().async([self, count, last, text] { self->deliver(count, std::move(*text), last); });
    });
}

void DPTimeline::deliver(std::int64_t count, std::string text, const std::optional<std::string>& last)
{
    // Stopped meanwhile: the stop cleared the cursor, and a new session fetches its own batch.
    if (isCancelled()) {
        done();
        return;
    }
    UserInfo info;
    info[kUserInfoTimeline] = std::move(text);
    info[kUserInfoTimelineCount] = count;
    info["tenantID"] = tenantID();
    // The timeline stores it once the batch's handlers are done: a kill before then fetches
    // the batch again, and a removal it orders is carried out whole.
    if (last)
        info[kUserInfoTimelineLast] = *last;
    postNotification(kTimelineSuccessNotification, std::move(info));
    done();
}

void DPTimeline::storeCursor(const std::string& cursor)
{
    auto general = GeneralStore::daoOf(ServiceRegistry::shared());
    auto tenant = general ? general->tenant().findByID(tenantID()) : nullptr;
    if (!tenant)
        return;
    tenant->setLastTimelineID(cursor);
    general->save();
}

void DPTimeline::refusedAsMalformed()
{
    bool fromBeforeFirstEntry = false;
    {
        std::lock_guard lock(mutex_);
        fromBeforeFirstEntry = !searchApiUsed_ && (!lastTimelineID_ || lastTimelineID_->empty() ||
                                                   *lastTimelineID_ == kCursorBeforeFirstEntry);
    }
    auto tenantTimeline = timeline();
    if (fromBeforeFirstEntry && tenantTimeline) {
        // A scroll without a previous entry is what the service refused: the next fetch
        // searches for a cursor again instead of asking the same for ever.
        QV_LOG_WARN(kLogContextDataProvider, "The timeline of {} starts again from a search.", tenantID());
        storeCursor("");
        tenantTimeline->setInitialized(false);
    }
    // Said once, not at every try: changes made elsewhere may not reach the drive meanwhile.
    const std::string reason = "changes made elsewhere cannot be fetched";
    if (ServiceFailure::firstTellingOf(tenantID(), reason))
        mainQueue().async([tenant = tenantID(), reason] {
            auto manager = TenantManager::forTenant(tenant);
            const std::string name = manager ? manager->name() : tenant;
            if (auto notices = ServiceRegistry::shared().uiNotificationManager())
                notices->show("The service refused to list the changes of " + name + " (HTTP 400): " + reason + " for now.");
        });
}

HttpSession::Failure DPTimeline::failureBlock()
{
    auto self = std::static_pointer_cast<DPTimeline>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        const auto response = responseFromError(error);
        if (self->isCancelled()) {
            self->done();
            return;
        }
        if (response && response->statusCode == kHTTPBadRequest) {
            QV_LOG_WARN(kLogContextDataProvider, "DPTimeline - Bad request (400): {}; {}", self->params().dump(),
                        ServiceFailure::cause(error));
            self->refusedAsMalformed();
            self->done();
            self->postNotification(kTimelineFailNotification, {{"tenantID", self->tenantID()}});
            return;
        }
        QV_LOG_INFO(kLogContextDataProvider, "Error fetching timeline: {}", error.description());
        mainQueue().after(kRepeatDelay, [self] { self->postAgain(); });
    };
}

}  // namespace quorvia
