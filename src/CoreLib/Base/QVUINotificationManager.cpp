#include "CoreLib/Base/QVUINotificationManager.h"

#include "CoreLib/Base/Anonymizer.h"
#include "Platform/Log.h"

namespace quorvia {

void QVUINotificationManager::setDelivery(Delivery delivery)
{
    std::lock_guard lock(mutex_);
    delivery_ = std::move(delivery);
}

void QVUINotificationManager::show(const std::string& text)
{
    Delivery delivery;
    {
        std::lock_guard lock(mutex_);
        delivery = delivery_;
    }
    // Logged also when delivered: the log tells what the user was told, and how often.
    QV_LOG_INFO(kLogContextUI, "User notification: {}", X(text));
    if (delivery)
        delivery(text);
}

void QVUINotificationManager::setKeptDelivery(KeptDelivery delivery)
{
    std::lock_guard lock(mutex_);
    keptDelivery_ = std::move(delivery);
}

void QVUINotificationManager::showKept(const KeptWork& notice)
{
    KeptDelivery delivery;
    {
        std::lock_guard lock(mutex_);
        delivery = keptDelivery_;
    }
    if (!delivery) {
        show(notice.summary + " " + notice.body);
        return;
    }
    QV_LOG_INFO(kLogContextUI, "User notification: {} {}", X(notice.summary), X(notice.body));
    delivery(notice);
}

void QVUINotificationManager::hold(const std::string& text)
{
    std::lock_guard lock(mutex_);
    held_.push_back(text);
}

void QVUINotificationManager::showHeld()
{
    std::vector<std::string> texts;
    {
        std::lock_guard lock(mutex_);
        texts.swap(held_);
    }
    for (const auto& text : texts)
        show(text);
}

}  // namespace quorvia
