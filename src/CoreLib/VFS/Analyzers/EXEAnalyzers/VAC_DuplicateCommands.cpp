#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_DuplicateCommands.h"

#include "CoreLib/VFS/Commands/VCFileMove.h"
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
        // The server still has the file where the first of the moves took it from.
        auto move = std::dynamic_pointer_cast<VCFileMove>(newest);
        if (move && !move->moveOverExistingFile()) {
            for (const auto& command : older) {
                auto first = std::static_pointer_cast<VCFileMove>(command);
                if (first->moveOverExistingFile())
                    continue;
                move->setSourceMID(first->sourceMID());
                move->setSourcePath(first->sourcePath());
                break;
            }
        }
        for (const auto& command : older)
            queue.removeExeCommand(*command);
        auto position = exeCommands.indexOf(*newest);
        if (!position || *position == 0)
            break;
        index = *position - 1;
    }
}

}  // namespace quorvia
