#pragma once

#include "CoreLib/VFS/Commands/VFSCommand.h"

namespace quorvia {

class DBFile;

// Takes a document out of a collection: the first half of a move to another tenant.
class VCDocumentUnshare : public VFSCommand {
public:
    VCDocumentUnshare() = default;
    VCDocumentUnshare(std::string tenantID, const DBFile& file, std::string fromCollection);

    const char* className() const override { return "VCDocumentUnshare"; }
    const std::string& collectionID() const { return collectionID_; }
    const std::string& documentID() const { return documentID_; }

    void run(VFSCommandQueue& queue) override;
    void encode(PlistDictionary& coder) const override;
    void decode(const PlistDictionary& coder) override;

private:
    std::string collectionID_;
    std::string documentID_;
};

}  // namespace quorvia
