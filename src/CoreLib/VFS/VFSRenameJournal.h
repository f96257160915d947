#pragma once

#include "CoreLib/VFS/Commands/VFSCommandList.h"

#include <filesystem>
#include <optional>

namespace quorvia {

// The files, folders and collections renamed or moved on the drive whose command the queue holds
// in memory only: the record takes the new name at once, and a kill before the archive held the
// command would leave the old name on the service, which the next listing then brings back. Each
// rename is appended before the drive answers; the journal is cut down to what the queue still
// holds once an analysis is on the disk or a rename has ended. One line per command: its archive
// bytes in hex. Main thread.
class VFSRenameJournal {
public:
    explicit VFSRenameJournal(std::filesystem::path file);

    // Whether the queue journals this command: a file, folder or collection rename, or a file or
    // folder move that is not a marker.
    static bool journals(const VFSCommand& command);

    // Appends the command; whether it is on the disk.
    bool note(const VFSCommandPtr& command);
    // Leaves exactly the journaled commands equal to one of `pending`, in their order.
    void keepOnly(const VFSCommandList& pending);
    // What the journal holds, oldest first.
    const VFSCommandList& commands();

private:
    void load();

    std::filesystem::path file_;
    std::optional<VFSCommandList> commands_;  // as on the disk, once read
};

}  // namespace quorvia
