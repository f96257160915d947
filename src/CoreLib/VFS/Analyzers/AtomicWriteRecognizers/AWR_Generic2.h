#pragma once

#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWRAnalyzer.h"

namespace quorvia {

// A document's file renamed away, then a newly written file moved onto its old path: the new
// file takes the document, the renamed file keeps the old content as a local file, and one
// upload of the new file replaces the commands of both.
class AWR_Generic2 : public AWRAnalyzer {
public:
    bool analyze(VFSCommandList& vfsCommands) override;
};

}  // namespace quorvia
