#include "RefServer/Journal.h"

#include <chrono>

namespace quorvia::refserver {

void Journal::record(Json entry) {
    std::lock_guard lock(mutex_);
    entry["seq"] = next_++;
    entry["at"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    entries_.push_back(std::move(entry));
    while (entries_.size() > capacity_) entries_.pop_front();
}

Json Journal::since(std::uint64_t after) const {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& entry : entries_) {
        if (entry["seq"].get<std::uint64_t>() > after) list.push_back(entry);
    }
    return Json{{"entries", list}, {"last", next_ - 1}};
}

void Journal::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace quorvia::refserver
