#pragma once

#include <string>
#include <vector>

namespace quorvia {

// The removals whose set-aside failed, noted per tenant in the data directory (one file each, in
// ".set-aside-again") by the files whose bytes stayed and the nodes they left with, so that each
// is tried again through the door (`ServiceRemoval::remove`).
class FailedSetAsideNotes {
public:
    // Notes the files that could not be set aside, with the nodes of the removal they left with;
    // a file noted already is not noted twice. Main thread.
    static void note(const std::string& tenantID, const std::vector<std::string>& fileIDs,
                     const std::vector<std::string>& nodeIDs, const std::string& why);
    // The files of `tenantID` whose set-aside failed and waits to be tried again. Any thread.
    static std::vector<std::string> fileIDs(const std::string& tenantID);
    // The noted removals of `tenantID`, taken out of the note and tried again through the door
    // (at the start, when room returns, and after a later set-aside of that tenant kept bytes);
    // one that fails again notes itself anew. Main thread.
    static void tryAgain(const std::string& tenantID);
};

}  // namespace quorvia
