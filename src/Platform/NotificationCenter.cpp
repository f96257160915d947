#include "Platform/NotificationCenter.h"

#include "Platform/MainQueue.h"

#include <algorithm>

namespace quorvia {

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter* center = new NotificationCenter;  // outlives every observer
    return *center;
}

void NotificationCenter::addObserver(const void* owner, const std::string& name, Observer observer)
{
    std::lock_guard lock(mutex_);
    for (auto& registration : registrations_) {
        if (registration->owner == owner && registration->name == name)
            registration->active = false;
    }
    std::erase_if(registrations_, [](const auto& registration) { return !registration->active; });
    registrations_.push_back(std::make_shared<Registration>(Registration{owner, name, std::move(observer)}));
}

void NotificationCenter::removeObserver(const void* owner)
{
    std::lock_guard lock(mutex_);
    std::erase_if(registrations_, [&](const auto& registration) {
        if (registration->owner != owner)
            return false;
        registration->active = false;
        return true;
    });
}

void NotificationCenter::removeObserver(const void* owner, const std::string& name)
{
    std::lock_guard lock(mutex_);
    std::erase_if(registrations_, [&](const auto& registration) {
        if (registration->owner != owner || registration->name != name)
            return false;
        registration->active = false;
        return true;
    });
}

void NotificationCenter::post(const std::string& name, UserInfo userInfo)
{
    post(Notification{name, std::move(userInfo)});
}

void NotificationCenter::post(Notification notification)
{
    if (isMainThread()) {
        deliver(notification);
        return;
    }
    mainQueue().async([this, notification = std::move(notification)] { deliver(notification); });
}

void NotificationCenter::deliver(const Notification& notification)
{
    std::vector<std::shared_ptr<Registration>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& registration : registrations_) {
            if (registration->name == notification.name)
                matching.push_back(registration);
        }
    }
    for (const auto& registration : matching) {
        {
            std::lock_guard lock(mutex_);
            if (!registration->active)
                continue;
        }
        registration->observer(notification);
    }
}

std::size_t NotificationCenter::observerCount(const std::string& name) const
{
    std::lock_guard lock(mutex_);
    return std::count_if(registrations_.begin(), registrations_.end(),
                         [&](const auto& registration) { return registration->name == name; });
}

}  // namespace quorvia
