#pragma once

#include "Platform/FileAttributes.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DBFile;
class DBIFolder;

// A conflict copy as the drive serves it: the server's version of a conflicted document, shown
// beside the file that keeps the local version.
struct ConflictCopy {
    std::string filename;
    std::filesystem::path dataFilePath;
    FileAttributes attributes;
};

// What the drive needs of a tenant's conflict registry, beside `ConflictManagerService`: the
// copies to list, stat and open, and the changes of the drive that concern them. Main thread.
class ConflictCopiesService {
public:
    virtual ~ConflictCopiesService() = default;
    // A conflicted file lies directly in the container.
    virtual bool hasConflictsForParent(const DBIFolder& container) = 0;
    // The names of the conflict copies the container lists.
    virtual std::vector<std::string> conflictFilenamesForParent(const DBIFolder& container) = 0;
    // The conflict copy at a drive path ("/<tenant folder>/…"), if there is one.
    virtual std::optional<ConflictCopy> conflictForPath(const std::string& path) = 0;
    // The file left the drive: its copy goes with it.
    virtual void unregisterConflictForFile(const DBFile& file) = 0;
};

}  // namespace quorvia
