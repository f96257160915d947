#pragma once

#include "CoreLib/DataProvider/Root/DPAbstract.h"

#include <optional>
#include <string>

namespace quorvia {

// Closes a batch and opens the next one. Queued behind a batch's handlers on the tenant's
// timeline queue (never given to the data provider), it announces the end of the batch, ends
// the status manager's processing a second later, and five seconds after its start fetches the
// next batch, unless uploads or a container erase are in progress, in which case a successor
// takes its place. It holds the queue through the whole wait. Behind a batch it first stores
// the batch's last identifier as the cursor: only then have the batch's handlers all ended.
class THScheduler : public DPAbstract {
public:
    static constexpr double kTimelineQueryInterval = 5.0;
    static constexpr double kTimelineProcessingEndedDelay = 1.0;

    THScheduler(std::string tenantID, bool skipProcessingEndedNotification,
                std::optional<std::string> cursorAfterBatch = std::nullopt);

    bool skipProcessingEndedNotification() const { return skipProcessingEndedNotification_; }
    void start() override;
    bool startsOnMain() const override { return true; }

protected:
    bool logsLifecycle() const override { return false; }

private:
    void storeCursor(const std::string& cursor);
    // Main queue, kTimelineQueryInterval after the start.
    void fetchOrPostpone();

    const bool skipProcessingEndedNotification_;
    const std::optional<std::string> cursorAfterBatch_;
};

}  // namespace quorvia
