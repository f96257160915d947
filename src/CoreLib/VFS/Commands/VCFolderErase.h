#pragma once

#include "CoreLib/VFS/Commands/VCIFolderErase.h"

namespace quorvia {

// Erases a folder and everything below it on the server; only locally when it never got there.
class VCFolderErase : public VCIFolderErase {
public:
    using VCIFolderErase::VCIFolderErase;
    const char* className() const override { return "VCFolderErase"; }
    void run(VFSCommandQueue& queue) override;
};

}  // namespace quorvia
