#pragma once

#include "CoreLib/VFS/Commands/VFSCommand.h"

namespace quorvia {

class DBFile;

// Sends a file's content as a new document or as a new version of its document.
class VCFileUpload : public VFSCommand {
public:
    VCFileUpload() = default;
    // A missing record gives an upload without record identifier, which is dropped later.
    VCFileUpload(std::string tenantID, const std::shared_ptr<DBFile>& file);

    const char* className() const override { return "VCFileUpload"; }
    void run(VFSCommandQueue& queue) override;
    // Counts the file once, however many markers already counted it.
    void willAddToQueue() override;
    void didFinish() override;
    bool sharesStatusCount() const override { return true; }
    std::string description() const override;
};

}  // namespace quorvia
