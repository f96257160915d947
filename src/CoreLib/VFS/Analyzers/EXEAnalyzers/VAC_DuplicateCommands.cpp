#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_DuplicateCommands.h"

#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "CoreLib/VFS/VFSCommandQueue.h"

#include <typeinfo>

namespace quorvia {

void VAC_DuplicateCommands::analyze(VFSCommandList& exeCommands, VFSCommandQueue& queue)
{
    if (exeCommands.size() <= 1)
        return;
    std::size_t index = exeCommands.size() - 1;
    while (index > 0) {
        const VFSCommandPtr newest = exeCommands[index];
        std::vector<VFSCommandPtr> older;
        for (std::size_t i = 0; i < index; ++i) {
            const auto& command = exeCommands[i];
            if (typeid(*command) == typeid(*newest) && command->entityMID() == newest->entityMID())
                older.push_back(command);
        }
        // The server still has the node where the first of the renames or moves found it.
        if (newest->changesNameOrPlace())
            for (const auto& command : older)
                if (command->changesNameOrPlace()) {
                    newest->startFrom(*command);
                    break;
                }
        for (const auto& command : older)
            queue.removeExeCommand(*command);
        auto position = exeCommands.indexOf(*newest);
        if (!position)
            break;
        // Renamed or moved back to where the service has it: nothing to send.
        if (!older.empty() && newest->changesNothing())
            queue.removeExeCommand(*newest);
        if (*position == 0)
            break;
        index = *position - 1;
    }
}

}  // namespace quorvia
