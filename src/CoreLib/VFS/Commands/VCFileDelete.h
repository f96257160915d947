#pragma once

#include "CoreLib/VFS/Commands/VFSCommand.h"

namespace quorvia {

class DBFile;

// A file removed from the drive: its appearance is deleted on the server, or, for a file that
// never reached the server, its record and local data are removed here.
class VCFileDelete : public VFSCommand {
public:
    VCFileDelete() = default;
    // A missing record gives a delete without record identifier, which the queue refuses.
    VCFileDelete(std::string tenantID, const std::shared_ptr<DBFile>& file, std::string path);

    const char* className() const override { return "VCFileDelete"; }
    const std::string& path() const { return path_; }
    const std::optional<ObjectID>& parentMID() const { return parentMID_; }
    const std::optional<std::string>& documentID() const { return documentID_; }

    void run(VFSCommandQueue& queue) override;
    bool isEqualToCommand(const VFSCommand& other) const override;
    std::uint64_t hash() const override;
    std::string description() const override;
    void encode(PlistDictionary& coder) const override;
    void decode(const PlistDictionary& coder) override;

private:
    std::string path_;
    std::optional<ObjectID> parentMID_;
    std::optional<std::string> documentID_;
};

}  // namespace quorvia
