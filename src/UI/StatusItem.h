#pragma once

#include <QRect>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvia {

// The application's item in the desktop's status area: one image, a click and a menu.
class StatusItem {
public:
    struct MenuEntry {
        std::string title;
        std::function<void()> action;
    };

    virtual ~StatusItem() = default;
    // Shows the named image (see Images.h) at the opacity.
    virtual void setImage(const std::string& name, double opacity) = 0;
    // The click (activation) of the item.
    virtual void setActivationHandler(std::function<void()> handler) = 0;
    // The item's menu: some status areas show only an item's menu and never pass the click on.
    virtual void setMenu(std::vector<MenuEntry> entries) = 0;
    // Where the item is on screen; empty when the desktop does not say.
    virtual QRect geometry() const { return {}; }
    // Told when the status area that shows the item goes (false) and when it shows it again.
    virtual void setAreaHandler(std::function<void(bool shown)> /*handler*/) {}

    // The desktop's tray item, or nothing when no tray is there to show it.
    static std::unique_ptr<StatusItem> systemTray();
};

}  // namespace quorvia
