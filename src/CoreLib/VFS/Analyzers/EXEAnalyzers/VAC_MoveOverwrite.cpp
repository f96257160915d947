/*
 * Replaces moves over an existing file by a delete and an upload. analyze gathers the moves first,
 * then removes each at its position and inserts the two new commands there, pushing each one that
 * the list accepts.
 */
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_MoveOverwrite.h"

#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Log.h"

namespace quorvia {

void VAC_MoveOverwrite::analyze(VFSCommandList& exeCommands, VFSCommandQueue&)
{
    std::vector<std::shared_ptr<VCFileMove>> markers;
    for (const auto& command : exeCommands)
        if (auto move = std::dynamic_pointer_cast<VCFileMove>(command); move && move->moveOverExistingFile())
            markers.push_back(move);
    for (const auto& marker : markers) {
        auto position = exeCommands.indexOf(*marker);
        if (!position)
            continue;
        QV_LOG_INFO(kLogContextVFS, "VAC_MoveOverwrite: Detected move over existing file: {}", marker->description());
        QV_LOG_INFO(kLogContextVFS, "Commands (1): {}", exeCommands.description());
        // The reference stays valid after the removal below, as markers still holds the move.
        const std::string& tenantID = marker->tenantID();
        auto dao = daoFor(tenantID);
        auto overwritten = dao ? dao->file().objectWithID(marker->overwrittenFileMID()) : nullptr;
        // The drive already put the moved content into the overwritten record's place.
        exeCommands.removeAt(*position);
        auto upload = std::make_shared<VCFileUpload>(tenantID, overwritten);
        if (exeCommands.insert(upload, *position))
            push(*upload);
        auto moved = dao ? dao->file().objectWithID(marker->entityMID()) : nullptr;
        // Inserted at the same index after the upload, so it ends up before it: with the move at
        // 2, the upload goes to 2, then the delete takes 2 and the upload shifts to 3.
        auto remove = std::make_shared<VCFileDelete>(tenantID, moved, moved ? moved->fullPath() : std::string());
        if (exeCommands.insert(remove, *position))
            push(*remove);
        QV_LOG_INFO(kLogContextVFS, "Commands (2): {}", exeCommands.description());
    }
}

}  // namespace quorvia
