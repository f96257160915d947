#pragma once

namespace quorvia {

enum class PopoverContent { SignIn, Mounting };

// The status item and its popover (`PopoverManager`).
class PopoverService {
public:
    virtual ~PopoverService() = default;
    // Builds the status item and the popover showing the given first content.
    virtual void setup(PopoverContent firstContent) = 0;
    virtual void refreshSyncingState() = 0;
    // The status item's transferring icon, and back to idle.
    virtual void showSyncingState() {}
    virtual void hideSyncingState() {}
    virtual void openPopover() {}
    virtual void closePopover() {}
};

}  // namespace quorvia
