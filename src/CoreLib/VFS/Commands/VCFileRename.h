/*
 * Carries a file's rename as two strings, the path it had and the name it gets. The queue runs the
 * command, and the overrides let it take over the origin of an earlier rename and show when
 * nothing changes. Both strings are saved to and restored from a property list.
 */
#pragma once

#include "CoreLib/VFS/Commands/VFSCommand.h"

namespace quorvia {

class DBFile;

// A file renamed on the drive; only the last component of `source` is sent.
class VCFileRename : public VFSCommand {
public:
    VCFileRename() = default;
    VCFileRename(std::string tenantID, const DBFile& file, std::string from, std::string to);

    const char* className() const override { return "VCFileRename"; }
    const std::string& source() const { return source_; }
    const std::string& neuName() const { return neuName_; }
    // Replaces only the target; source_ keeps the old name.
    void setNeuName(std::string name) { neuName_ = std::move(name); }

    void run(VFSCommandQueue& queue) override;
    bool changesNameOrPlace() const override { return true; }
    void startFrom(const VFSCommand& earlier) override;
    bool changesNothing() const override;
    bool isEqualToCommand(const VFSCommand& other) const override;
    std::string description() const override;
    void encode(PlistDictionary& coder) const override;
    void decode(const PlistDictionary& coder) override;

private:
    std::string source_;
    std::string neuName_;
};

}  // namespace quorvia
