#pragma once

#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VACAnalyzer.h"

namespace quorvia {

// Uploads whose file record is gone are dropped (a single upload is left to find that out
// when it runs).
class VAC_NullCommands : public VACAnalyzer {
public:
    void analyze(VFSCommandList& exeCommands, VFSCommandQueue& queue) override;
};

}  // namespace quorvia
