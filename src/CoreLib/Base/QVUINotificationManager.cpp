#include "CoreLib/Base/QVUINotificationManager.h"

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
    if (delivery)
        delivery(text);
    else
        QV_LOG_INFO(kLogContextUI, "User notification: {}", text);
}

}  // namespace quorvia
