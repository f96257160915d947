#include "RefServer/BodyStore.h"

namespace quorvia::refserver {

std::string MemoryBodyStore::put(std::string_view data) {
    std::lock_guard lock(mutex_);
    std::string key = "b" + std::to_string(next_++);
    bodies_.emplace(key, std::string(data));
    return key;
}

std::optional<std::string> MemoryBodyStore::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = bodies_.find(key);
    if (found == bodies_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void MemoryBodyStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    bodies_.erase(key);
}

void MemoryBodyStore::clear() {
    std::lock_guard lock(mutex_);
    bodies_.clear();
}

}  // namespace quorvia::refserver
