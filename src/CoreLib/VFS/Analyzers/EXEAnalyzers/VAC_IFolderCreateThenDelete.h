#pragma once

#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VACAnalyzer.h"

namespace quorvia {

// A container created and erased before its create was sent never reaches the server: both
// commands go, with its local record and the commands of everything below it except moves.
class VAC_IFolderCreateThenDelete : public VACAnalyzer {
public:
    void analyze(VFSCommandList& exeCommands, VFSCommandQueue& queue) override;
};

}  // namespace quorvia
