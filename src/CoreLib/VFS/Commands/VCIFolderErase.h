#pragma once

#include "CoreLib/VFS/Commands/VFSCommand.h"

namespace quorvia {

class DBIFolder;

// The common base of the collection and folder erases: one command erases a whole subtree.
class VCIFolderErase : public VFSCommand {
public:
    VCIFolderErase() = default;
    VCIFolderErase(std::string tenantID, const DBIFolder& iFolder, bool onlyOwnedDocuments);

    const std::string& name() const { return name_; }
    bool deleteOnlyOwnedDocuments() const { return deleteOnlyOwnedDocuments_; }

    bool isEqualToCommand(const VFSCommand& other) const override;
    std::string description() const override;
    void encode(PlistDictionary& coder) const override;
    void decode(const PlistDictionary& coder) override;

protected:
    // The container never reached the server (its identifier is still a "new_" one).
    bool neverReachedServer() const;

private:
    std::string name_;
    bool deleteOnlyOwnedDocuments_ = false;
};

}  // namespace quorvia
