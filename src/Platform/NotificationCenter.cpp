/*
 * Delivers named notifications to registered observers, on the main thread. A post made there runs
 * the observers before it returns, while one from another thread is queued to the main queue. The
 * mutex guards the registration list and the active flags but is not held while an observer runs,
 * so observers may add, remove or post themselves. The state sits behind a shared pointer, which
 * lets a queued post find out whether it still exists.
 */
#include "Platform/NotificationCenter.h"

#include "Platform/MainQueue.h"

#include <algorithm>
#include <mutex>

namespace quorvia {

struct NotificationCenter::State {
    struct Registration {
        // Used only as an identity to compare, never dereferenced.
        const void* owner;
        std::string name;
        Observer observer;
        bool active = true;  // guarded by mutex
    };

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Registration>> registrations;  // guarded by mutex, in order of adding

    using Removed = std::vector<std::shared_ptr<Registration>>;

    // Removes the matching registrations and marks them inactive for deliveries under way. They
    // are handed back so that the caller lets go of them after releasing the lock: an observer
    // may hold the last reference to an object whose destructor leaves this centre.
    template <class Match>
    Removed remove(Match match)
    {
        // The caller must hold the mutex, as this does not lock it.
        Removed removed;
        std::erase_if(registrations, [&](const auto& registration) {
            if (!match(*registration))
                return false;
            registration->active = false;
            removed.push_back(registration);
            return true;
        });
        return removed;
    }

    void deliver(const Notification& notification)
    {
        // Works on a copy of the list, so observers may change registrations while it runs. One
        // added during delivery misses this notification.
        std::vector<std::shared_ptr<Registration>> matching;
        {
            std::lock_guard lock(mutex);
            for (const auto& registration : registrations) {
                if (registration->name == notification.name)
                    matching.push_back(registration);
            }
        }
        for (const auto& registration : matching) {
            {
                // Checked again just before each call: if A and B both match and A removes B, B is
                // skipped although it is in the copy.
                std::lock_guard lock(mutex);
                if (!registration->active)
                    continue;
            }
            registration->observer(notification);
        }
    }
};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter* center = new NotificationCenter;  // outlives every observer
    return *center;
}

void NotificationCenter::addObserver(const void* owner, const std::string& name, Observer observer)
{
    auto added = std::make_shared<State::Registration>(State::Registration{owner, name, std::move(observer)});
    // Declared before the lock, so it is destroyed after the unlock. Destroying an observer under
    // the lock could run a destructor that calls removeObserver and locks the same mutex again.
    State::Removed replaced;
    std::lock_guard lock(state_->mutex);
    // An owner has at most one observer per name. Adding a second one replaces the first and moves
    // to the end of the delivery order.
    replaced = state_->remove([&](const State::Registration& r) { return r.owner == owner && r.name == name; });
    state_->registrations.push_back(std::move(added));
}

void NotificationCenter::removeObserver(const void* owner)
{
    // Outlives the lock for the same reason as in addObserver.
    State::Removed removed;
    std::lock_guard lock(state_->mutex);
    removed = state_->remove([&](const State::Registration& r) { return r.owner == owner; });
}

void NotificationCenter::removeObserver(const void* owner, const std::string& name)
{
    State::Removed removed;
    std::lock_guard lock(state_->mutex);
    removed = state_->remove([&](const State::Registration& r) { return r.owner == owner && r.name == name; });
}

void NotificationCenter::post(const std::string& name, UserInfo userInfo)
{
    post(Notification{name, std::move(userInfo)});
}

void NotificationCenter::post(Notification notification)
{
    if (isMainThread()) {
        state_->deliver(notification);
        return;
    }
    // A weak reference, so a queued post does not keep the state alive; if it is gone when the
    // main queue gets there, the notification is dropped.
    std::weak_ptr<State> weak = state_;
    mainQueue().async([weak, notification = std::move(notification)] {
        if (auto state = weak.lock())
            state->deliver(notification);
    });
}

std::size_t NotificationCenter::observerCount(const std::string& name) const
{
    // Removed registrations leave the list at once, so the active flag need not be looked at here.
    std::lock_guard lock(state_->mutex);
    return std::count_if(state_->registrations.begin(), state_->registrations.end(),
                         [&](const auto& registration) { return registration->name == name; });
}

}  // namespace quorvia
