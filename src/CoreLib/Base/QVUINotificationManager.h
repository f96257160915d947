#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quorvia {

// Desktop notifications that tell the user of failed writes. The user interface installs the
// delivery; without one the text is only logged.
class QVUINotificationManager {
public:
    using Delivery = std::function<void(const std::string& text)>;
    void setDelivery(Delivery delivery);
    void show(const std::string& text);
    // Keeps a text told before anything can show it (the start-up steps run before logging and
    // the desktop are set up); `showHeld` shows each held text once.
    void hold(const std::string& text);
    void showHeld();

private:
    std::mutex mutex_;
    Delivery delivery_;  // guarded by mutex_
    std::vector<std::string> held_;  // guarded by mutex_
};

}  // namespace quorvia
