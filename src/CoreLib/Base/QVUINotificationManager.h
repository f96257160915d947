#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace quorvia {

// Desktop notifications that tell the user of failed writes. The user interface installs the
// delivery; without one the text is only logged.
class QVUINotificationManager {
public:
    using Delivery = std::function<void(const std::string& text)>;
    void setDelivery(Delivery delivery);
    void show(const std::string& text);

private:
    std::mutex mutex_;
    Delivery delivery_;  // guarded by mutex_
};

}  // namespace quorvia
