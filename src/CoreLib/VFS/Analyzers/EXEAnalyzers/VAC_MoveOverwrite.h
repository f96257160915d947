#pragma once

#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VACAnalyzer.h"

namespace quorvia {

// A move over an existing file cannot be sent as it is: it becomes a delete of the moved file
// followed by an upload of the overwritten one, whose record already holds the moved content.
class VAC_MoveOverwrite : public VACAnalyzer {
public:
    void analyze(VFSCommandList& exeCommands, VFSCommandQueue& queue) override;
};

}  // namespace quorvia
