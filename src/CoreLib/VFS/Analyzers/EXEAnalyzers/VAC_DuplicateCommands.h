#pragma once

#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VACAnalyzer.h"

namespace quorvia {

// Of several commands of one class for one record only the newest stays; a kept file move
// starts where the oldest of them started, where the server still has the file.
class VAC_DuplicateCommands : public VACAnalyzer {
public:
    void analyze(VFSCommandList& exeCommands, VFSCommandQueue& queue) override;
};

}  // namespace quorvia
