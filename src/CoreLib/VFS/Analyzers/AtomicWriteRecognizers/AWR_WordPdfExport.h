#pragma once

#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWRAnalyzer.h"

namespace quorvia {

// A file that was never uploaded, written and then moved and renamed (an export): the move and
// the rename go, so that the server sees one new document under the final name.
class AWR_WordPdfExport : public AWRAnalyzer {
public:
    bool analyze(VFSCommandList& vfsCommands) override;
};

}  // namespace quorvia
