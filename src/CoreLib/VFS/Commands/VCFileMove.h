#pragma once

#include "CoreLib/VFS/Commands/VFSCommand.h"

namespace quorvia {

class DBFile;

// A file moved to another folder or collection of its tenant. With `moveOverExistingFile` it
// is only a marker that the file went onto the name of an existing file; the analysers replace
// such a marker, which is never sent nor archived.
class VCFileMove : public VFSCommand {
public:
    VCFileMove() = default;
    VCFileMove(std::string tenantID, const DBFile& file, std::optional<ObjectID> from, std::optional<ObjectID> to,
               std::string sourcePath, std::string destinationPath);

    const char* className() const override { return "VCFileMove"; }
    bool moveOverExistingFile() const { return moveOverExistingFile_; }
    void setMoveOverExistingFile(bool marker) { moveOverExistingFile_ = marker; }
    const std::optional<std::string>& overwrittenFileID() const { return overwrittenFileID_; }
    void setOverwrittenFileID(std::optional<std::string> id) { overwrittenFileID_ = std::move(id); }
    const std::optional<ObjectID>& overwrittenFileMID() const { return overwrittenFileMID_; }
    void setOverwrittenFileMID(std::optional<ObjectID> mid) { overwrittenFileMID_ = std::move(mid); }
    const std::optional<ObjectID>& sourceMID() const { return sourceMID_; }
    void setSourceMID(std::optional<ObjectID> mid) { sourceMID_ = std::move(mid); }
    const std::optional<ObjectID>& destinationMID() const { return destinationMID_; }
    const std::string& sourcePath() const { return sourcePath_; }
    void setSourcePath(std::string path) { sourcePath_ = std::move(path); }
    const std::string& destinationPath() const { return destinationPath_; }

    bool isMoveOverMarker() const override { return moveOverExistingFile_; }
    void run(VFSCommandQueue& queue) override;
    bool changesNameOrPlace() const override { return !moveOverExistingFile_; }
    void startFrom(const VFSCommand& earlier) override;
    bool changesNothing() const override;
    // A marker counts nothing.
    void willAddToQueue() override;
    bool isEqualToCommand(const VFSCommand& other) const override;
    std::uint64_t hash() const override;
    std::string description() const override;
    void encode(PlistDictionary& coder) const override;
    void decode(const PlistDictionary& coder) override;

private:
    bool moveOverExistingFile_ = false;
    std::optional<std::string> overwrittenFileID_;
    std::optional<ObjectID> overwrittenFileMID_;
    std::optional<ObjectID> sourceMID_;
    std::optional<ObjectID> destinationMID_;
    std::string sourcePath_;
    std::string destinationPath_;
};

}  // namespace quorvia
