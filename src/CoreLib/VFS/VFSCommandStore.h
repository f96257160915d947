#pragma once

#include "CoreLib/VFS/Commands/VFSCommandList.h"

#include <optional>
#include <string>

namespace quorvia {

class VFSCommandQueue;

// Keeps the commands analysed but not yet finished across a quit, in "exeCommands.plist" of
// the data directory: a binary property list whose root holds the ordered commands, each under
// its class name with its archive keys. At every start of the queue it puts them back in front
// of the execution list and sends again what the mirror holds as created on the drive but never
// sent. Main thread.
class VFSCommandStore {
public:
    explicit VFSCommandStore(VFSCommandQueue& queue) : queue_(queue) {}

    // Seconds on the main queue's clock of the latest write or removal; none before the first.
    const std::optional<double>& lastSave() const { return lastSave_; }

    // Writes the commands, or removes the archive when there is none.
    void persistExeCommands(const VFSCommandList& commands);
    void resume(VFSCommandList& exeCommands);
    void resumePersistedCommands(VFSCommandList& exeCommands);
    void retryFailedUploadsNotAddedTo(const VFSCommandList& exeCommands);
    void retryFoldersUpload(const VFSCommandList& exeCommands);
    void retryFilesUpload(const VFSCommandList& exeCommands);

    // The archive's bytes for the commands, and the commands read back from them (a command of
    // an unknown class is skipped). Markers and release markers are never archived.
    static std::string encode(const VFSCommandList& commands);
    static VFSCommandList decode(const std::string& bytes);
    static VFSCommandPtr makeCommand(const std::string& className);

private:
    std::optional<std::string> archivePath() const;

    VFSCommandQueue& queue_;
    std::optional<double> lastSave_;
    bool archiveGone_ = false;  // removed or found absent since the last write
};

}  // namespace quorvia
