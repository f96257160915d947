#pragma once

#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_Generic2.h"

namespace quorvia {

// The same save as `AWR_Generic2` within one folder: a document's file renamed away, then a
// newly written file renamed onto its old name. Programs that keep a backup save so, and so does
// the drive's own file system layer when a file that another process holds open is replaced:
// the open file is renamed to a hidden name first.
class AWR_RenameOntoRenamedAwayFile : public AWR_Generic2 {
public:
    bool analyze(VFSCommandList& vfsCommands) override;
};

}  // namespace quorvia
