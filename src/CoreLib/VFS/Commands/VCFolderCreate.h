#pragma once

#include "CoreLib/VFS/Commands/VFSCommand.h"

namespace quorvia {

// A folder made on the drive, to be created on the server under a name no sibling has there.
class VCFolderCreate : public VFSCommand {
public:
    VCFolderCreate() = default;
    // The folder record must exist already: the server name is made from its siblings.
    VCFolderCreate(std::string tenantID, ObjectID folderMID, const std::string& name, bool parentIsFolder,
                   std::string parentID, std::string path);

    const char* className() const override { return "VCFolderCreate"; }
    bool parentIsFolder() const { return parentIsFolder_; }
    void setParentIsFolder(bool parentIsFolder) { parentIsFolder_ = parentIsFolder; }
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    const std::string& parentID() const { return parentID_; }
    void setParentID(std::string parentID) { parentID_ = std::move(parentID); }
    const std::string& path() const { return path_; }

    // The valid form of the name, with a space and 10 random characters when a sibling folder
    // (one marked for deletion included) has the same valid form.
    std::string determineServersideUniqueFoldernameFor(const std::string& name) const;

    void run(VFSCommandQueue& queue) override;
    bool isEqualToCommand(const VFSCommand& other) const override;
    std::string description() const override;
    void encode(PlistDictionary& coder) const override;
    void decode(const PlistDictionary& coder) override;

private:
    bool parentIsFolder_ = false;
    std::string name_;
    std::string parentID_;
    std::string path_;
};

}  // namespace quorvia
