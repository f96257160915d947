#pragma once

#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWRAnalyzer.h"

namespace quorvia {

// Saves that go through a temporary folder: the document is written inside a folder created
// for the save, then moved out of it into the document's place (or into a new one), and the
// folder is erased again. Each run becomes one upload at its own position.
class AWR_iWork : public AWRAnalyzer {
public:
    // Every occurrence of both runs in one call.
    bool analyze(VFSCommandList& vfsCommands) override;

    // Folder create, write, rename the document's file away, move the written file into place,
    // folder erase, delete the renamed-away file.
    bool checkExistingDocumentSave(VFSCommandList& vfsCommands);
    // Folder create, write, move the written file out, folder erase.
    bool checkNewDocumentSave(VFSCommandList& vfsCommands);
};

}  // namespace quorvia
