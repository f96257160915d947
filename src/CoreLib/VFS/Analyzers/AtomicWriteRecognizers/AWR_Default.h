#pragma once

#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWRAnalyzer.h"

namespace quorvia {

// Runs last: every release marker still in the list becomes an upload of its file at its own
// position, or is dropped when its name is never uploaded.
class AWR_Default : public AWRAnalyzer {
public:
    bool analyze(VFSCommandList& vfsCommands) override;
};

}  // namespace quorvia
