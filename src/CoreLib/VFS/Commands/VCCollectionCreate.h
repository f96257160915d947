/*
 * Declares the command that pairs a collection's object ID with the name to create it under. It
 * can be built complete, or default-constructed and then filled by decode; the name must be set
 * before run, which discards an empty one.
 */
#pragma once

#include "CoreLib/VFS/Commands/VFSCommand.h"

namespace quorvia {

// A collection made on the drive, to be created on the server.
class VCCollectionCreate : public VFSCommand {
public:
    VCCollectionCreate() = default;
    VCCollectionCreate(std::string tenantID, std::string collectionName, ObjectID collection);

    const char* className() const override { return "VCCollectionCreate"; }
    const std::string& collectionName() const { return collectionName_; }
    void setCollectionName(std::string name) { collectionName_ = std::move(name); }

    void run(VFSCommandQueue& queue) override;
    bool isEqualToCommand(const VFSCommand& other) const override;
    std::string description() const override;
    void encode(PlistDictionary& coder) const override;
    void decode(const PlistDictionary& coder) override;

private:
    // Takes part in equality and is stored by encode, so changing it changes which commands count
    // as duplicates.
    std::string collectionName_;
};

}  // namespace quorvia
