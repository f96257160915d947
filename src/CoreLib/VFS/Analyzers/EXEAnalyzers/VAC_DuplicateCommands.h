#pragma once

#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VACAnalyzer.h"

namespace quorvia {

// Of several commands of one class for one record only the newest stays; a kept rename or move
// starts where the oldest of them started, where the server still has the node, and one that
// takes it back there goes too.
class VAC_DuplicateCommands : public VACAnalyzer {
public:
    void analyze(VFSCommandList& exeCommands, VFSCommandQueue& queue) override;
};

}  // namespace quorvia
