#pragma once

#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VACAnalyzer.h"

namespace quorvia {

// A rename of a folder or collection not yet created is folded into its create.
class VAC_CreateRename : public VACAnalyzer {
public:
    void analyze(VFSCommandList& exeCommands, VFSCommandQueue& queue) override;
    void analyzeCollections(VFSCommandList& exeCommands, VFSCommandQueue& queue);
    void analyzeFolders(VFSCommandList& exeCommands, VFSCommandQueue& queue);
};

}  // namespace quorvia
