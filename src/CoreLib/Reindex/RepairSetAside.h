#pragma once

#include "CoreLib/Persistence/ContentKeeper.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class ServiceRegistry;

// Before a repair's fresh store replaces the tenant's, which will not name them: every file made
// on the drive that the service never took (refused for good, or left without a change by a
// crash) goes to a new folder of the kept-files folder. Within one file system the bytes move by
// a rename and their content folder stays, so that a failed swap moves them back; across file
// systems a synced copy is made and the original stays until the swap happened.
class RepairSetAside {
public:
    struct Batch {
        std::filesystem::path folder;
        std::vector<ContentKeeper::SetAsideItem> items;
        bool made = true;  // whether the kept folder could be made
    };

    // What to set aside, or none when nothing is unsent. A batch whose folder could not be made
    // holds no item and keeps nothing. Main thread (the records).
    static std::optional<Batch> plan(ServiceRegistry& registry, const std::string& tenantID, const std::string& label);
    // The moves. Blocks: never on the main thread. A result not kept means the swap must not
    // happen: the new store would leave those bytes without a record.
    static ContentKeeper::SetAsideOutcome move(const Batch& batch);
    // After the swap, or instead of it: when it happened the originals' content folders go and the
    // person is told once with the path; when it did not the renamed bytes go back and the copies
    // go. Off the main thread.
    static void end(ServiceRegistry& registry, const ContentKeeper::SetAsideOutcome& outcome, bool swapped);
};

}  // namespace quorvia
