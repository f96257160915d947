#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_UploadAndOverwriteMoveForSameFile.h"

#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Log.h"

#include <map>
#include <set>
#include <string>

namespace quorvia {

void VAC_UploadAndOverwriteMoveForSameFile::analyze(VFSCommandList& exeCommands, VFSCommandQueue&)
{
    // One pass each way: the list holds a whole burst of uploads, and pairing every upload with
    // every command took a tick of the queue tens of milliseconds.
    std::multimap<std::string, VFSCommandPtr> overwritingMoves;
    for (const auto& command : exeCommands) {
        auto move = std::dynamic_pointer_cast<VCFileMove>(command);
        if (move && move->moveOverExistingFile() && move->overwrittenFileID())
            overwritingMoves.emplace(*move->overwrittenFileID(), command);
    }
    if (overwritingMoves.empty())
        return;
    std::set<std::string> uploaded;
    for (const auto& command : exeCommands)
        if (std::dynamic_pointer_cast<VCFileUpload>(command) && command->entityID())
            uploaded.insert(*command->entityID());
    for (const auto& entityID : uploaded) {
        auto [first, last] = overwritingMoves.equal_range(entityID);
        if (first == last)
            continue;
        QV_LOG_INFO(kLogContextVFS, "Removing surplus VCFileMove-overwrite commands since VCFileUpload already exists.");
        // Such markers never counted their record.
        for (auto it = first; it != last; ++it)
            exeCommands.remove(*it->second);
    }
}

}  // namespace quorvia
