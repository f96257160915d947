#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace quorvia {

class DBNode;

// A change of the drive that the pipeline sends to the server.
struct VFSCommand {
    enum class Kind { ReleaseFile, CollectionCreate, CollectionRename, FolderRename, FolderErase };
    Kind kind;
    std::string tenantID;
    std::string objectID;  // the record's identifier in its store
    std::string path;      // drive path, where the command has one
    std::string name;      // new name (creations and renames)
    std::string oldName;
    std::string oldFilename;
};

// The command queue as the drive uses it. Until the change pipeline runs the commands, the
// queue keeps them in order of arrival. Main thread, except `lastAddedCommand`.
class VFSCommandQueue {
public:
    void addCommand(VFSCommand command);
    const std::vector<VFSCommand>& commands() const { return commands_; }

    // Time (seconds on the main queue's clock) of the latest drive activity; written from the
    // drive's thread too.
    std::atomic<double> lastAddedCommand{0};
    void touch();

    bool containsPureDeleteCommandForNode(const DBNode& node) const;
    bool deleteEligibleForPath(const std::string& path) const;

    void start();
    void tearDown();
    bool started() const { return started_; }

private:
    std::vector<VFSCommand> commands_;
    bool started_ = false;
};

}  // namespace quorvia
