/*
 * Adds an old and a new name to the identity kept by VFSCommand, and answers true to
 * changesNameOrPlace, which lets successive renames of one folder be joined through startFrom.
 */
#pragma once

#include "CoreLib/VFS/Commands/VFSCommand.h"

namespace quorvia {

// A folder renamed on the drive.
class VCFolderRename : public VFSCommand {
public:
    VCFolderRename() = default;
    VCFolderRename(std::string tenantID, ObjectID folder, std::string from, std::string to);

    const char* className() const override { return "VCFolderRename"; }
    const std::string& oldName() const { return oldName_; }
    const std::string& neuName() const { return neuName_; }
    // Replaces only the target; oldName_ stays, as it is the name the rename starts from.
    void setNeuName(std::string name) { neuName_ = std::move(name); }

    void run(VFSCommandQueue& queue) override;
    bool changesNameOrPlace() const override { return true; }
    void startFrom(const VFSCommand& earlier) override;
    bool changesNothing() const override;
    bool isEqualToCommand(const VFSCommand& other) const override;
    void encode(PlistDictionary& coder) const override;
    void decode(const PlistDictionary& coder) override;

private:
    std::string oldName_;
    std::string neuName_;
};

}  // namespace quorvia
