#pragma once

#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_Generic2.h"

namespace quorvia {

// The same save as `AWR_Generic2` within one folder: a document's file renamed away, then a
// newly written file renamed onto its old name. Programs that keep a backup save so, and so does
// the drive's own file system layer when a file that another process holds open is replaced:
// the open file is renamed to a hidden name first.
//
// Programs that keep a backup by renaming the document's file to a name the drive never uploads
// ("name~", "name.~1~") and then write a new file under the old name save the same way, only
// without the last rename: the written file takes the document and the backup stays a local file.
//
// Runs after `AWR_Generic2` and `AWR_Generic` (moves from other folders and replacements of a
// deleted file are theirs) and before `AWR_Default`, which would upload the new file as a new
// document.
class AWR_RenameOntoRenamedAwayFile : public AWR_Generic2 {
public:
    bool analyze(VFSCommandList& vfsCommands) override;

private:
    bool analyzeBackupSave(VFSCommandList& vfsCommands);
};

}  // namespace quorvia
