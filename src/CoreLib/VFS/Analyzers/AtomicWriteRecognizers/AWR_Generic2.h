#pragma once

#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWRAnalyzer.h"

namespace quorvia {

class DBFile;

// A document's file renamed away, then a newly written file moved onto its old path: the new
// file takes the document, the renamed file keeps the old content as a local file, and one
// upload of the new file replaces the commands of both.
class AWR_Generic2 : public AWRAnalyzer {
public:
    bool analyze(VFSCommandList& vfsCommands) override;

protected:
    // The never-uploaded `newFile`, brought onto `destination` by `moveIn`, takes the document of
    // the file renamed away from there; whether the list was rewritten.
    static bool takeOverRenamedAwayDocument(VFSCommandList& vfsCommands, const VFSCommandPtr& moveIn,
                                            const std::string& destination, std::shared_ptr<DBFile> newFile);
};

}  // namespace quorvia
