#pragma once

#include "Platform/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A notification name is a constant whose value is its own name.
#define QV_NOTIFICATION_NAME(name) inline constexpr const char* name = #name

namespace quorvia {

struct Notification {
    std::string name;
    UserInfo userInfo;
};

// Observers run on the main thread. A post made on the main thread runs every observer before
// it returns; a post from another thread is delivered later on the main thread.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    // One observer per owner and name: adding again replaces the earlier one, so an owner that
    // registers twice is still called once.
    void addObserver(const void* owner, const std::string& name, Observer observer);
    // An observer removed during a delivery is not called for the rest of it.
    void removeObserver(const void* owner);
    void removeObserver(const void* owner, const std::string& name);

    void post(const std::string& name, UserInfo userInfo = {});
    void post(Notification notification);

    std::size_t observerCount(const std::string& name) const;

    struct State;

private:
    // Shared with posts still on their way to the main thread, which a destroyed center drops.
    std::shared_ptr<State> state_;
};

}  // namespace quorvia
