#pragma once

#include <QRect>

#include <functional>
#include <memory>
#include <string>

namespace quorvia {

// The application's item in the desktop's status area: one image and a click.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    // Shows the named image (see Images.h) at the opacity.
    virtual void setImage(const std::string& name, double opacity) = 0;
    // The click (activation) of the item.
    virtual void setActivationHandler(std::function<void()> handler) = 0;
    // Where the item is on screen; empty when the desktop does not say.
    virtual QRect geometry() const { return {}; }

    // The desktop's tray item, or nothing when no tray is there to show it.
    static std::unique_ptr<StatusItem> systemTray();
};

}  // namespace quorvia
