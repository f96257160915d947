#pragma once

#include <atomic>
#include <cstdint>

namespace quorvia {

// A process-wide count that moves whenever what any context shows may have changed: a context
// saved, rolled back or merging another's save, or a write to a store. What is worked out
// from a context's records stays right while the count stands still and the context has no
// unsaved changes.
class ViewEpoch {
public:
    static std::uint64_t current() { return counter().load(std::memory_order_acquire); }
    static void advance() { counter().fetch_add(1, std::memory_order_acq_rel); }

private:
    static std::atomic<std::uint64_t>& counter()
    {
        static std::atomic<std::uint64_t> value{1};
        return value;
    }
};

}  // namespace quorvia
