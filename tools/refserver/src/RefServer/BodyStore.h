#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::refserver {

// Where document contents live. Versions refer to bodies by key only, so a store on disk
// can replace the memory one without touching the state. Keys are generated here, never
// taken from a request.
class BodyStore {
public:
    virtual ~BodyStore() = default;
    virtual std::string put(std::string_view data) = 0;
    virtual std::optional<std::string> get(const std::string& key) const = 0;
    virtual void remove(const std::string& key) = 0;
    virtual void clear() = 0;
};

class MemoryBodyStore final : public BodyStore {
public:
    std::string put(std::string_view data) override;
    std::optional<std::string> get(const std::string& key) const override;
    void remove(const std::string& key) override;
    void clear() override;

private:
    mutable std::mutex mutex_;  // bodies are read outside the state lock
    std::map<std::string, std::string> bodies_;
    unsigned long long next_ = 1;
};

}  // namespace quorvia::refserver
