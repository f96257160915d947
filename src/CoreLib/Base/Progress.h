#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvia {

// A counted progress of a long job (the metadata repair and its downloads). Cancelling it is the
// job's abort signal: the handler runs once, on the cancelling thread. A child carries a number
// of the parent's units, which complete when every unit of the child has. Thread-safe.
class Progress : public std::enable_shared_from_this<Progress> {
public:
    explicit Progress(int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
    int64_t totalUnitCount() const { return total_.load(); }
    void setTotalUnitCount(int64_t total) { total_.store(total); }
    int64_t completedUnitCount() const { return completed_.load(); }
    void setCompletedUnitCount(int64_t completed) { completed_.store(completed); }
    // Adds one completed unit and logs the count.
    void singleUnitCompleted();
    // Completed units plus the share of a child still under way, over the total; 0 without units.
    double fractionCompleted() const;

    void addChild(const std::shared_ptr<Progress>& child, int64_t pendingUnitCount);

    void cancel();
    bool isCancelled() const { return cancelled_.load(); }
    // Runs at once when already cancelled.
    void setCancellationHandler(std::function<void()> handler);

private:
    std::atomic<int64_t> total_;
    std::atomic<int64_t> completed_{0};
    std::atomic<bool> cancelled_{false};

    mutable std::mutex mutex_;  // guards the members below
    std::function<void()> cancellationHandler_;
    std::shared_ptr<Progress> child_;
    int64_t childPendingUnits_ = 0;
    std::weak_ptr<Progress> parent_;
    int64_t pendingInParent_ = 0;
};

}  // namespace quorvia
