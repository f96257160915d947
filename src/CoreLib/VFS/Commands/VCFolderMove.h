#pragma once

#include "CoreLib/VFS/Commands/VFSCommand.h"

namespace quorvia {

class DBFolder;

// A folder moved into another folder or to the top level of a collection. With
// `moveOverExistingFolder` it is only a marker that the folder went onto an existing one, which
// the recognisers consume; such a marker is never sent nor archived.
class VCFolderMove : public VFSCommand {
public:
    VCFolderMove() = default;
    VCFolderMove(std::string tenantID, const DBFolder& folder, std::optional<ObjectID> source,
                 std::optional<ObjectID> destination, std::optional<ObjectID> inCollection, std::string sourcePath,
                 std::string destPath);

    const char* className() const override { return "VCFolderMove"; }
    bool moveOverExistingFolder() const { return moveOverExistingFolder_; }
    void setMoveOverExistingFolder(bool marker) { moveOverExistingFolder_ = marker; }
    const std::optional<ObjectID>& destinationFolder() const { return destinationFolder_; }
    const std::optional<ObjectID>& collection() const { return collection_; }
    const std::string& sourcePath() const { return sourcePath_; }
    const std::string& destPath() const { return destPath_; }
    const std::optional<ObjectID>& sourceParent() const { return sourceParent_; }

    bool isMoveOverMarker() const override { return moveOverExistingFolder_; }
    void run(VFSCommandQueue& queue) override;
    bool changesNameOrPlace() const override { return !moveOverExistingFolder_; }
    void startFrom(const VFSCommand& earlier) override;
    bool changesNothing() const override;
    bool isEqualToCommand(const VFSCommand& other) const override;
    std::uint64_t hash() const override;
    std::string description() const override;
    void encode(PlistDictionary& coder) const override;
    void decode(const PlistDictionary& coder) override;

private:
    bool moveOverExistingFolder_ = false;
    std::optional<ObjectID> destinationFolder_;
    std::optional<ObjectID> collection_;
    std::string sourcePath_;
    std::string destPath_;
    std::optional<ObjectID> sourceParent_;
};

}  // namespace quorvia
