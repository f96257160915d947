#pragma once

#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class TimelineService;

// Fetches one batch of the tenant's change timeline after its cursor: every full page of 100 is
// followed by the next, and everything gathered is handed to the tenant's timeline in one
// notification. A tenant without cursor first asks for the newest entry only and scrolls from
// it, so the client follows changes from then on and never replays the tenant's history.
class DPTimeline : public DPUnit {
public:
    static constexpr double kRepeatDelay = 0.67;
    // The cursor of a tenant whose timeline held no entry when the client first looked: later
    // entries are all scrolled through, also after a restart, instead of being skipped by a
    // second search.
    static constexpr const char* kCursorBeforeFirstEntry = "before-first-entry";

    explicit DPTimeline(std::optional<std::string> timelineID);

    const std::optional<std::string>& timelineID() const { return timelineID_; }
    std::optional<std::string> lastTimelineID() const;
    std::uint64_t offset() const;
    std::uint64_t rows() const { return kRows; }

    std::string path() const override { return "timeline"; }
    nlohmann::json params() const override;
    void start() override;
    bool startsOnMain() const override { return true; }
    // The main queue: the answer goes there anyway, and in one hop (not through a thread of the
    // completion queue, and not as two posts, the report and the answer) it wakes the loop once
    // at every poll of every tenant. A page is at most 100 entries to read.
    HttpCompletionExecutor answerExecutor() const override;
    void retry() override;
    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;
    bool isTimelineFetch() const override { return true; }

    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

protected:
    bool logsLifecycle() const override { return false; }

private:
    static constexpr std::uint64_t kRows = kBatchSize;  // a full page

    std::shared_ptr<TimelineService> timeline() const;
    bool observed() const;
    // POST again, or finish when the tenant's timeline is no longer observed.
    void postAgain();
    // Main thread.
    void handleAnswer(const nlohmann::json& responseObject);
    void storeCursor(const std::string& cursor);
    // A 400: a scroll from before the first entry searches again next time; the person is told
    // once that changes made elsewhere do not come in.
    void refusedAsMalformed();
    // Posts the gathered entries (made into text off the main thread), stores the cursor, ends.
    void report();
    void deliver(std::int64_t count, std::string text, const std::optional<std::string>& last);

    const std::optional<std::string> timelineID_;
    mutable std::mutex mutex_;  // guards the fields below
    std::optional<std::string> lastTimelineID_;
    std::uint64_t offset_ = 0;
    nlohmann::json timelineEntries_ = nlohmann::json::array();
    mutable bool searchApiUsed_ = false;
};

}  // namespace quorvia
