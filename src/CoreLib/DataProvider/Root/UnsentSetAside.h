#pragma once

#include "CoreLib/DataProvider/Root/UnsentInventory.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class ServiceRegistry;

// Sets aside what the inventory lists, into the kept-files folder of the home folder, off the
// main thread: before a sign-out, while a workspace is held, and whenever what waits can move on.
class UnsentSetAside {
public:
    struct Result {
        std::size_t kept = 0;
        std::optional<std::filesystem::path> keptIn;  // when anything was kept
        std::size_t unkept = 0;
        // Where the bytes that could not be kept are, when any stayed: `Not yet kept` of the data
        // directory, or the data directory when some could not even move there.
        std::optional<std::filesystem::path> waitIn;
        // What the removal of the data directory spares: whatever the inventory still lists of
        // what the sign-out takes.
        std::vector<std::filesystem::path> spared;
    };

    // Before a sign-out removes the data directory. What could not be set aside moves into
    // `Not yet kept` of the data directory. `done` gets the result on the main thread.
    static void beforeSignOut(ServiceRegistry& registry, UnsentInventory::SignOut signOut, const std::string& why,
                              std::function<void(Result)> done);

    // A workspace held off the drive: copies of its unsent files go to a new kept folder at once,
    // the originals stay to go up when the workspace comes back. `done` gets the result on the
    // main thread (nothing kept and nothing unkept when there was nothing to copy).
    static void copyHeld(ServiceRegistry& registry, const std::string& tenantID, std::function<void(Result)> done);

    // What waits (in `Not yet kept`, or a removal whose set-aside failed) moves on now: at the
    // start and at every sign-in. Main thread.
    static void moveOnWhatWaits(ServiceRegistry& registry);
    // For whoever just left something waiting: while anything waits, the kept-files folder's
    // ground (whether it can be written, its file system, its free space) is looked at off the
    // main thread every `kRetrySeconds` on the main queue's clock, and what waits moves on once
    // room came back. Main thread.
    static void watchWhileWaiting(ServiceRegistry& registry);
    static constexpr double kRetrySeconds = 60.0;
};

}  // namespace quorvia
