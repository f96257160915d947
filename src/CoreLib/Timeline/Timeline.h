#pragma once

#include "CoreLib/Base/Services/TimelineService.h"
#include "CoreLib/DataProvider/Root/KeptWorkGathering.h"
#include "CoreLib/Timeline/TimelineHandler.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class OperationQueue;
class THScheduler;
class TimelinePreprocessor;
struct Notification;

// The change timeline of one tenant: while observed it fetches the entries after the tenant's
// cursor, preprocesses each batch on "Timeline-Scheduler-Queue" (off the main thread), handles
// its entries one at a time in server order on that queue, tells the kept-work notices of the
// batch's removals as one once its handlers have ended (`KeptWorkGathering`), and closes every
// batch with a `THScheduler`, which announces the end of the batch and fetches the next one
// `kTimelineQueryInterval` later. Observing, the notification observers and the handlers'
// queueing run on the main thread.
class Timeline : public TimelineService, public std::enable_shared_from_this<Timeline> {
public:
    explicit Timeline(std::string tenantID);
    ~Timeline() override;
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    // Starts the timeline of every tenant manager of the registry.
    static void startForAllTenants();

    const std::string& tenantID() const { return tenantID_; }

    void startObserving() override;
    // Runs in full also when not observing: the cursor is always forgotten.
    void stopObserving() override;
    bool isObserved() const override { return observing_.load(); }
    bool initialized() const override { return initialized_.load(); }
    void setInitialized(bool initialized) override { initialized_.store(initialized); }
    std::vector<std::string> types() const override;

    void didRetrieveTimeline(const Notification& notification);
    void didFailToRetrieveTimeline(const Notification& notification);
    // A scheduler for the next fetch, behind whatever the queue holds; it stores
    // `cursorAfterBatch` when it starts, that is once the handlers before it are done.
    std::shared_ptr<THScheduler> queueTimelineRetrieveOperation(std::optional<std::string> cursorAfterBatch = std::nullopt);

    const TimelineHandlerTable& handlers() const { return handlers_; }
    OperationQueue& queue();
    TimelinePreprocessor& preprocessor();

private:
    std::string tenantName() const;
    // Main thread: the preprocessed batch's handlers from `from` for one slice of a turn, then,
    // once all are queued, the telling of the kept-work notices they gathered under `pass` (held
    // from the first slice on) and the scheduler of the next fetch, which moves the cursor to
    // `last`; where the next slice starts.
    std::size_t queueHandlers(const TimelineBatch& batch, std::size_t from, const std::optional<std::string>& last,
                              std::shared_ptr<KeptWorkGathering::Hold>& pass);

    const std::string tenantID_;
    const TimelineHandlerTable handlers_;
    std::atomic<bool> observing_{false};
    std::atomic<bool> initialized_{false};
    std::mutex mutex_;  // guards the lazily made members below
    std::unique_ptr<OperationQueue> queue_;
    std::unique_ptr<TimelinePreprocessor> preprocessor_;
};

}  // namespace quorvia
