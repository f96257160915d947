#pragma once

#include "CoreLib/Timeline/TimelineHandler.h"

namespace quorvia {

// Changes of what the signed-in user may see: the handlers cannot tell which containers
// appear or go, so they fetch the tenant's root containers again when the entry concerns the
// signed-in user.
class THGroupDeleted : public THGroup {
public:
    void handleTimelineEntry() override;
};

class THUserAddedToGroup : public THUser {
public:
    void handleTimelineEntry() override;
};

class THUserRemovedFromGroup : public THUser {
public:
    void handleTimelineEntry() override;
};

// A known folder is only flagged; an unknown one may be a new top-most shared folder.
class THFolderShared : public THFolder {
public:
    void handleTimelineEntry() override;
};

// Asks for the folder first: one the user still reaches changes nothing.
class THFolderUnshared : public THFolder {
public:
    void handleTimelineEntry() override;
};

}  // namespace quorvia
