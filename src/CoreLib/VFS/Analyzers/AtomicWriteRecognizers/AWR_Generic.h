#pragma once

#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWRAnalyzer.h"

namespace quorvia {

class DBFile;

// A newly written temporary file that replaced a document's file, by a move over it or by a
// move or rename while the document's file was deleted. The document's file record survives
// with the temporary file's name, place and content; one upload of it replaces the commands of
// both files.
class AWR_Generic : public AWRAnalyzer {
public:
    bool analyze(VFSCommandList& vfsCommands) override;
    // The replacement: `original` takes over from the temporary record `temp`; false, with
    // nothing changed, when the new content could not be moved over the old.
    bool processAtomicWrite(const std::shared_ptr<DBFile>& original, const std::optional<ObjectID>& temp,
                            VFSCommandList& vfsCommands);
};

}  // namespace quorvia
