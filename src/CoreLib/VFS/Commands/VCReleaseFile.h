#pragma once

#include "CoreLib/VFS/Commands/VFSCommand.h"

namespace quorvia {

class DBFile;

// The marker that a written file was closed. The recognisers turn it into an upload or drop
// it before the raw list is carried over; it never runs and is never archived.
class VCReleaseFile : public VFSCommand {
public:
    VCReleaseFile(std::string tenantID, const DBFile& file, std::string path);

    const char* className() const override { return "VCReleaseFile"; }
    const std::string& path() const { return path_; }
    // Bytes of the local content at construction; absent counts as 0.
    const std::optional<std::int64_t>& size() const { return size_; }
    void setSize(std::optional<std::int64_t> size) { size_ = size; }

    std::string description() const override;

private:
    std::string path_;
    std::optional<std::int64_t> size_;
};

}  // namespace quorvia
