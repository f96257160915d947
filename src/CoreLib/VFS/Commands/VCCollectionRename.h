/*
 * Holds the new name, the old name and the old file name of a renamed collection as plain strings
 * for a queued command. The class reports itself as a change of name or place, and overrides the
 * hooks that take an earlier command as starting point, tell whether anything changes and compare
 * two commands.
 */
#pragma once

#include "CoreLib/VFS/Commands/VFSCommand.h"

namespace quorvia {

// A collection renamed on the drive.
class VCCollectionRename : public VFSCommand {
public:
    // Leaves the three names empty; decode is an instance method and needs such an object to fill.
    VCCollectionRename() = default;
    VCCollectionRename(std::string tenantID, ObjectID collection, std::string toName, std::string oldName,
                       std::string oldFilename);

    const char* className() const override { return "VCCollectionRename"; }
    const std::string& neuName() const { return neuName_; }
    // The create-then-rename analyser reads the new name under this name too.
    const std::string& collectionName() const { return neuName_; }
    const std::string& oldName() const { return oldName_; }
    const std::string& oldFilename() const { return oldFilename_; }

    void run(VFSCommandQueue& queue) override;
    bool changesNameOrPlace() const override { return true; }
    void startFrom(const VFSCommand& earlier) override;
    bool changesNothing() const override;
    bool isEqualToCommand(const VFSCommand& other) const override;
    std::string description() const override;
    void encode(PlistDictionary& coder) const override;
    void decode(const PlistDictionary& coder) override;

private:
    std::string neuName_;
    std::string oldName_;
    std::string oldFilename_;
};

}  // namespace quorvia
