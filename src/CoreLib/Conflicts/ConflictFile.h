#pragma once

#include "Platform/FileAttributes.h"
#include "Platform/ObjectID.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class DBDocument;
class DBFile;

// The conflict copy shown beside one file of a conflicted document: the server's version,
// downloaded to the document's conflict data file. It keeps only the file's identity; name and
// paths are computed from the records on first use and kept until `resetFusePaths`. Main
// thread only; two conflict files are equal only when they are the same object.
class ConflictFile {
public:
    explicit ConflictFile(const DBFile& file);

    const std::string& tenantID() const { return tenantID_; }
    const ObjectID& fileMID() const { return fileMID_; }

    // The copy's name: the localised format filled with the local name, the remote version and
    // the remote name, then the remote name's extension; made safe as one drive name.
    std::string filename();
    // "/<tenant folder>/…/<filename>", as the drive passes paths.
    std::string fusePath();
    // The same on the mounted drive.
    std::string fullPath();
    // Computed on every call; none when the records are gone.
    std::optional<std::filesystem::path> dataFilePath() const;
    FileAttributes fileAttributes() const;

    void setFilename(std::optional<std::string> name) { filename_ = std::move(name); }
    void setFusePath(std::optional<std::string> path) { fusePath_ = std::move(path); }
    void setFullPath(std::optional<std::string> path) { fullPath_ = std::move(path); }

    // The record behind the copy, looked up in the tenant's store; none once it is gone.
    std::shared_ptr<DBFile> file() const;

private:
    std::string tenantID_;
    ObjectID fileMID_;
    std::optional<std::string> fusePath_;
    std::optional<std::string> fullPath_;
    std::optional<std::string> filename_;
};

}  // namespace quorvia
