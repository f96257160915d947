#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_RenameOntoRenamedAwayFile.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Log.h"

namespace quorvia {

bool AWR_RenameOntoRenamedAwayFile::analyze(VFSCommandList& vfsCommands)
{
    std::shared_ptr<VCFileRename> renameOnto;
    std::shared_ptr<DBFile> newFile;
    for (auto it = vfsCommands.items().rbegin(); it != vfsCommands.items().rend(); ++it) {
        auto rename = std::dynamic_pointer_cast<VCFileRename>(*it);
        auto file = rename ? std::dynamic_pointer_cast<DBFile>(rename->node()) : nullptr;
        if (file && !file->document()) {
            renameOnto = rename;
            newFile = file;
            break;
        }
    }
    if (!renameOnto)
        return false;
    const std::string folder = PathUtil::stringByDeletingLastPathComponent(renameOnto->source());
    const std::string destination = (folder.ends_with('/') ? folder : folder + "/") + renameOnto->neuName();
    if (destination == renameOnto->source())
        return false;
    if (!takeOverRenamedAwayDocument(vfsCommands, renameOnto, destination, newFile))
        return false;
    QV_LOG_INFO(kLogContextVFS, "AWR: new file renamed onto the former name of a document's file: {}", X(destination));
    return true;
}

}  // namespace quorvia
