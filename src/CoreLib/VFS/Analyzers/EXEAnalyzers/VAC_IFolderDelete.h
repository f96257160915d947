#pragma once

#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VACAnalyzer.h"

namespace quorvia {

// A container being erased takes everything below it along: the commands of items below it
// go, except moves, which bring items in from elsewhere.
class VAC_IFolderDelete : public VACAnalyzer {
public:
    void analyze(VFSCommandList& exeCommands, VFSCommandQueue& queue) override;
};

}  // namespace quorvia
