#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_UploadAndOverwriteMoveForSameFile.h"

#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Log.h"

namespace quorvia {

void VAC_UploadAndOverwriteMoveForSameFile::analyze(VFSCommandList& exeCommands, VFSCommandQueue&)
{
    std::vector<VFSCommandPtr> uploads;
    for (const auto& command : exeCommands)
        if (std::dynamic_pointer_cast<VCFileUpload>(command) && command->entityID())
            uploads.push_back(command);
    for (const auto& upload : uploads) {
        std::vector<VFSCommandPtr> surplus;
        for (const auto& command : exeCommands) {
            auto move = std::dynamic_pointer_cast<VCFileMove>(command);
            if (move && move->moveOverExistingFile() && move->overwrittenFileID() == upload->entityID())
                surplus.push_back(command);
        }
        if (surplus.empty())
            continue;
        QV_LOG_INFO(kLogContextVFS, "Removing surplus VCFileMove-overwrite commands since VCFileUpload already exists.");
        // Such markers never counted their record.
        for (const auto& command : surplus)
            exeCommands.remove(*command);
    }
}

}  // namespace quorvia
