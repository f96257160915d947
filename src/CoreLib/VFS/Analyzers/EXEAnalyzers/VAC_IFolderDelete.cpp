/*
 * Drops queued commands that an erase of their container makes pointless. analyze takes the erases
 * in list order and pops, for each, the same tenant's commands at or below its container, moves
 * excepted.
 */
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_IFolderDelete.h"

#include "CoreLib/Persistence/DBNode.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFolderMove.h"
#include "CoreLib/VFS/Commands/VCIFolderErase.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"

namespace quorvia {

void VAC_IFolderDelete::analyze(VFSCommandList& exeCommands, VFSCommandQueue&)
{
    std::vector<VFSCommandPtr> erases;
    for (const auto& command : exeCommands)
        if (std::dynamic_pointer_cast<VCIFolderErase>(command))
            erases.push_back(command);
    for (const auto& erase : erases) {
        // An earlier erase may have removed this one: with two erases of one container, the second
        // would otherwise remove the first and none would be left.
        if (!exeCommands.contains(*erase))
            continue;
        auto container = erase->node();
        if (!container)
            continue;
        std::vector<VFSCommandPtr> below;
        for (const auto& command : exeCommands) {
            if (command == erase || std::dynamic_pointer_cast<VCFileMove>(command) || std::dynamic_pointer_cast<VCFolderMove>(command))
                continue;
            if (command->tenantID() == erase->tenantID() && isBelow(*command, container->objectID()))
                below.push_back(command);
        }
        popAndRemove(exeCommands, below);
    }
}

}  // namespace quorvia
