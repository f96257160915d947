#pragma once

#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWRAnalyzer.h"

namespace quorvia {

// Saves of office applications, recognised by exact runs of commands and the equalities between
// their paths and names, never by a name pattern: a document saved by writing a temporary file
// that then replaces the document's file (three forms), and a new document written under a
// temporary name and renamed into place. Each run becomes one upload at its own position. The
// first check that matches wins.
class AWR_MSOffice2011 : public AWRAnalyzer {
public:
    bool analyze(VFSCommandList& vfsCommands) override;

    // Rename away, write, rename the written file into place, delete the renamed-away file (or
    // write first, then the same).
    bool checkDocXExistingDocumentSave(VFSCommandList& vfsCommands);
    // Write, delete the document's file, rename the written file into place.
    bool checkExcelExistingDocumentSave(VFSCommandList& vfsCommands);
    // Write, rename the document's file to a backup name, rename the written file into place;
    // the backup stays a local file with the previous content.
    bool checkDoc1997ExistingDocumentSave(VFSCommandList& vfsCommands);
    // Write, rename the written file.
    bool checkNewDocumentSave(VFSCommandList& vfsCommands);
};

}  // namespace quorvia
