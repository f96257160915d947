#pragma once

#include <set>
#include <string>
#include <utility>

namespace quorvia {

// The files renamed on the drive whose rename the service may not have yet, by tenant and file
// identifier. The drive's queue keeps it; a listing read on another thread keeps the person's
// name for them, so that the drive never shows the old name in between (a save to the new name
// then made a second document). Any thread.
class WaitingDriveRenames {
public:
    using Key = std::pair<std::string, std::string>;  // tenant, file identifier

    static void add(const std::string& tenantID, const std::string& fileID);
    // Replaces the whole set with what the queue still holds.
    static void replace(std::set<Key> waiting);
    static bool contains(const std::string& tenantID, const std::string& fileID);
};

}  // namespace quorvia
