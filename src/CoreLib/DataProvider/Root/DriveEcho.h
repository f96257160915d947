#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DBNode;

// The application's own change of an item on the mounted drive, made so that the drive only
// updates local state (it sees the item's timeline marker) while file managers watching the
// drive get the real event. The markers are set and saved on the main thread, the file
// operations run on "VFS-Queue", and `done` is called once they have returned, whether they
// succeeded or not. A failed operation clears the markers it set again and puts back what
// the caller changed just before, so that the user's next change of that item is not taken
// for an echo.
class DriveEcho {
public:
    enum class Operation {
        // A directory, without intermediate directories (marker: created).
        CreateDirectory,
        // To `destination`, never over an existing item (marker: renamed).
        Rename,
        // To `destination` in another folder, never over an existing item (marker: moved).
        Move,
        // The item and, depth first, everything below it, never following links (marker:
        // deleted, also on every node of `alsoMarked`).
        Remove,
    };

    struct Step {
        std::shared_ptr<DBNode> node;
        Operation operation = Operation::CreateDirectory;
        std::string path;         // absolute drive path
        std::string destination;  // Rename and Move
        std::vector<std::shared_ptr<DBNode>> alsoMarked;
        // Main thread, after a failure: puts back what the caller changed for this step.
        std::function<void()> undo;
    };

    // Main thread. `logFailure` gets the error text of each failed step (on "VFS-Queue"). When
    // the drive is not mounted nothing is marked, every step's `undo` runs, `logFailure` is told
    // so and `done` runs at once.
    static void perform(const std::string& tenantID, std::vector<Step> steps,
                        std::function<void(const std::string& error)> logFailure, std::function<void()> done);

    // The file operation alone; empty on success, else the error text. Never on the main thread
    // for a drive path.
    static std::optional<std::string> apply(Operation operation, const std::string& path, const std::string& destination);
};

}  // namespace quorvia
