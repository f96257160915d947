#pragma once

#include "CoreLib/VFS/Commands/VCIFolderErase.h"

namespace quorvia {

// Erases a collection and everything below it on the server; only locally when it never got there.
class VCCollectionErase : public VCIFolderErase {
public:
    using VCIFolderErase::VCIFolderErase;
    const char* className() const override { return "VCCollectionErase"; }
    void run(VFSCommandQueue& queue) override;
};

}  // namespace quorvia
