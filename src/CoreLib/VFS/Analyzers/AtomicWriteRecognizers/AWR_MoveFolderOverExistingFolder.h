#pragma once

#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWRAnalyzer.h"

namespace quorvia {

// Runs first: a folder moved onto an existing folder, whose children the drive already gave to
// the existing one. The marker and the moved folder's create go; a create of the existing folder
// moves to the front so that it precedes the commands of its new children.
class AWR_MoveFolderOverExistingFolder : public AWRAnalyzer {
public:
    bool analyze(VFSCommandList& vfsCommands) override;
};

}  // namespace quorvia
