#pragma once

#include <atomic>
#include <cstdint>

namespace quorvia {

// A counted progress of a long job (the metadata repair's downloads).
class Progress {
public:
    explicit Progress(int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
    int64_t totalUnitCount() const { return total_.load(); }
    void setTotalUnitCount(int64_t total) { total_.store(total); }
    int64_t completedUnitCount() const { return completed_.load(); }
    void setCompletedUnitCount(int64_t completed) { completed_.store(completed); }
    // Adds one completed unit and logs the count.
    void singleUnitCompleted();

private:
    std::atomic<int64_t> total_;
    std::atomic<int64_t> completed_{0};
};

}  // namespace quorvia
