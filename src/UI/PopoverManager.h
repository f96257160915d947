#pragma once

#include "CoreLib/Base/Services/PopoverService.h"
#include "UI/PopoverEnvironment.h"
#include "UI/RootViewController.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace quorvia {

class StatusItem;

// The status item and its popover. With a tray, the popover is a frameless tool window placed by
// the item (or by the pointer when the tray gives no place) that opens and closes with the item's
// click and closes when the application stops being active. Without a tray, the same content is a
// normal window titled with the product name, shown at launch; closing it hides it, and `show`
// brings it back.
class PopoverManager : public PopoverService {
public:
    // Without a status item the popover is the fallback window.
    PopoverManager(PopoverEnvironment environment, std::unique_ptr<StatusItem> statusItem);
    ~PopoverManager() override;

    void setup(PopoverContent firstContent) override;
    void refreshSyncingState() override { reloadPopoverTrayImageForce(false); }
    void showSyncingState() override;
    void hideSyncingState() override;
    void openPopover() override;
    void closePopover() override;

    void onPress();
    bool isShown() const;
    // Brings the fallback window forward; false with a tray (the item is the way in there).
    bool show();
    // A status item that a status area shows: without one the popover is the fallback window.
    bool hasTray() const { return statusItem_ != nullptr && areaShown_; }
    // The status area that shows the item went (false) or came back.
    void statusAreaChanged(bool shown);
    void reloadPopoverTrayImageForce(bool force);
    void didChangeReachability() { reloadPopoverTrayImageForce(true); }
    void setTrayImage(const std::string& name, double opacity = 1);

    bool syncingIconIsSet() const { return syncingIconIsSet_; }
    // The window showing the content, for dialogs that attach to it; nothing before setup.
    QWidget* window() const { return popover_; }
    RootViewController* rootViewController() const { return root_; }

private:
    void placePopover();
    bool hasOpenDialog() const;

    PopoverEnvironment environment_;
    std::unique_ptr<StatusItem> statusItem_;
    bool areaShown_ = true;  // the status area shows the item
    QPointer<QWidget> popover_;
    QPointer<RootViewController> root_;
    QMetaObject::Connection stateConnection_;
    bool syncingIconIsSet_ = false;
};

}  // namespace quorvia
