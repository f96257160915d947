#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_FileDelete.h"

#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"

namespace quorvia {

void VAC_FileDelete::analyze(VFSCommandList& exeCommands, VFSCommandQueue&)
{
    std::vector<VFSCommandPtr> deletes;
    for (const auto& command : exeCommands)
        if (std::dynamic_pointer_cast<VCFileDelete>(command))
            deletes.push_back(command);
    for (const auto& remove : deletes) {
        // Two deletes of one record would otherwise remove each other and the file would stay.
        if (!remove->entityMID() || !exeCommands.contains(*remove))
            continue;
        std::vector<VFSCommandPtr> others;
        for (const auto& command : exeCommands)
            if (command != remove && command->entityMID() == remove->entityMID())
                others.push_back(command);
        popAndRemove(exeCommands, others);
    }
}

}  // namespace quorvia
