#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace quorvia {

// A dictionary safe for concurrent use: readers share, writers are alone. Values come out as
// copies, so nothing handed out is changed under the caller.
template <class Key, class Value>
class ConcurrentDictionary {
public:
    std::optional<Value> get(const Key& key) const
    {
        std::shared_lock lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end())
            return std::nullopt;
        return it->second;
    }

    bool contains(const Key& key) const
    {
        std::shared_lock lock(mutex_);
        return entries_.count(key) > 0;
    }

    void set(const Key& key, Value value)
    {
        std::unique_lock lock(mutex_);
        entries_[key] = std::move(value);
    }

    bool erase(const Key& key)
    {
        std::unique_lock lock(mutex_);
        return entries_.erase(key) > 0;
    }

    // Removes the entry and hands it over, in one step.
    std::optional<Value> take(const Key& key)
    {
        std::unique_lock lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end())
            return std::nullopt;
        Value value = std::move(it->second);
        entries_.erase(it);
        return value;
    }

    // Moves the entry of `from` to `to`; without an entry for `from`, `to` ends with none.
    void move(const Key& from, const Key& to)
    {
        std::unique_lock lock(mutex_);
        auto it = entries_.find(from);
        if (it == entries_.end()) {
            entries_.erase(to);
            return;
        }
        Value value = std::move(it->second);
        entries_.erase(it);
        entries_[to] = std::move(value);
    }

    // Changes (or creates) the entry under the writer's lock; `update` must not call back here.
    void update(const Key& key, const std::function<void(Value&)>& update)
    {
        std::unique_lock lock(mutex_);
        update(entries_[key]);
    }

    void clear()
    {
        std::unique_lock lock(mutex_);
        entries_.clear();
    }

    std::size_t size() const
    {
        std::shared_lock lock(mutex_);
        return entries_.size();
    }

    std::map<Key, Value> snapshot() const
    {
        std::shared_lock lock(mutex_);
        return entries_;
    }

private:
    mutable std::shared_mutex mutex_;
    std::map<Key, Value> entries_;  // guarded by mutex_
};

}  // namespace quorvia
