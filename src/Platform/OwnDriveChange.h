#pragma once

#include <sys/types.h>

namespace quorvia {

// The application's own change on its mounted drive. The drive serves a call on a thread of its
// own, and the calling thread is what tells the application's change (the echo of the service's)
// from the person's: a mark on the record cannot, as the path may lead to another record by the
// time the call arrives (an item made again meanwhile). Every call the holding thread makes
// while an instance lives is the application's own.
class OwnDriveChange {
public:
    OwnDriveChange();
    ~OwnDriveChange();
    OwnDriveChange(const OwnDriveChange&) = delete;
    OwnDriveChange& operator=(const OwnDriveChange&) = delete;

    // Whether the thread is inside such a change now.
    static bool madeBy(pid_t threadID);

private:
    pid_t threadID_;
};

}  // namespace quorvia
