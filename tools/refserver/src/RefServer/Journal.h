#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "RefServer/Model.h"

namespace quorvia::refserver {

// The requests the server answered, oldest first, for tests to assert on. Secrets never
// enter it: auth form bodies are reduced to their field names and tokens to the identity
// they stand for.
class Journal {
public:
    explicit Journal(std::size_t capacity = 20000) : capacity_(capacity) {}

    void record(Json entry);
    // Entries with a sequence number above `after`.
    Json since(std::uint64_t after) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<Json> entries_;
    std::size_t capacity_;
    std::uint64_t next_ = 1;
    // "at": seconds since the journal was made, on a clock that never goes back.
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace quorvia::refserver
