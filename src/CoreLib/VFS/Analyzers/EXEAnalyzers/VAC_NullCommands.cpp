/*
 * Gathers the uploads that no longer have a node and hands them to popAndRemove after the scan, so
 * that the list does not change while it is being walked.
 */
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_NullCommands.h"

#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"

namespace quorvia {

void VAC_NullCommands::analyze(VFSCommandList& exeCommands, VFSCommandQueue&)
{
    if (exeCommands.size() <= 1)
        return;
    std::vector<VFSCommandPtr> vanished;
    for (const auto& command : exeCommands)
        if (std::dynamic_pointer_cast<VCFileUpload>(command) && !command->node())
            vanished.push_back(command);
    popAndRemove(exeCommands, vanished);
}

}  // namespace quorvia
