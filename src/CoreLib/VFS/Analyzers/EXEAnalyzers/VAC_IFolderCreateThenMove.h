#pragma once

#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VACAnalyzer.h"

namespace quorvia {

// Moves of a folder not yet created are folded into its create, which is then sent straight
// into the final parent; a create whose final parent is gone goes too.
class VAC_IFolderCreateThenMove : public VACAnalyzer {
public:
    void analyze(VFSCommandList& exeCommands, VFSCommandQueue& queue) override;
};

}  // namespace quorvia
