#pragma once

#include "Platform/FileDescriptor.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace quorvia {

// The files and folders removed on the drive whose delete the command archive does not hold yet:
// a delete waits in memory to be gathered with others and analysed, and a kill in that window
// would bring the file or folder back at the next start. Each removal is appended before the
// drive answers it; once an analysis is on the disk the journal is cut down to what still waits
// in memory. One line per removal: tenant and file or folder identifier, tab-separated. Main
// thread.
class VFSDeleteJournal {
public:
    using Entry = std::pair<std::string, std::string>;  // tenant, file or folder identifier

    explicit VFSDeleteJournal(std::filesystem::path file);

    // Appends the entry; whether it is on the disk (an identifier that cannot be written is not).
    bool note(const Entry& entry);
    // Leaves exactly `pending` in the journal; removes it when there is none.
    void keepOnly(const std::set<Entry>& pending);
    // What the journal holds.
    const std::set<Entry>& entries();

private:
    void load();
    bool append(const std::string& line, int* failure);

    std::filesystem::path file_;
    // Kept open between appends: a burst of removals costs one write each, not an open too.
    // Closed whenever the file is replaced or removed.
    FileDescriptor appending_;
    std::optional<std::set<Entry>> entries_;  // as on the disk, once read
};

}  // namespace quorvia
