/*
 * Looks for a release, a move and a rename of one file that has no document yet, and drops the
 * last two commands while the release stays in the list.
 */
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_WordPdfExport.h"

#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Log.h"

namespace quorvia {

bool AWR_WordPdfExport::analyze(VFSCommandList& vfsCommands)
{
    const Range range = rangeOfClasses(vfsCommands, {typeid(VCReleaseFile), typeid(VCFileMove), typeid(VCFileRename)});
    if (range.length == 0)
        return false;
    const auto& marker = vfsCommands[range.location];
    const auto& move = vfsCommands[range.location + 1];
    const auto& rename = vfsCommands[range.location + 2];
    auto file = std::dynamic_pointer_cast<DBFile>(marker->node());
    // For a file that already has a document, the move and the rename are changes of their own and
    // must stay.
    if (file && file->document())
        return false;
    if (marker->entityMID() != move->entityMID() || marker->entityMID() != rename->entityMID())
        return false;
    QV_LOG_INFO(kLogContextVFS, "AWR_WordPdfExport: pattern recognized; removing move and rename commands");
    // Starts one behind the release and puts nothing in place: with the release at 4, entries 5
    // and 6 go.
    removeCommands(vfsCommands, {range.location + 1, 2}, nullptr);
    return true;
}

}  // namespace quorvia
