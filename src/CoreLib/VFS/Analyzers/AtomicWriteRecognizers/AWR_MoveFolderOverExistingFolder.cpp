/*
 * Tidies the list after a folder was moved onto an existing one. It takes the first such move,
 * checks that the mirror already shows the merge, and then edits the list. Commands that leave for
 * good are also popped, while a create that only changes its place is not.
 */
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_MoveFolderOverExistingFolder.h"

#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderMove.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Log.h"

namespace quorvia {

bool AWR_MoveFolderOverExistingFolder::analyze(VFSCommandList& vfsCommands)
{
    std::shared_ptr<VCFolderMove> move;
    for (const auto& command : vfsCommands) {
        auto candidate = std::dynamic_pointer_cast<VCFolderMove>(command);
        if (candidate && candidate->moveOverExistingFolder()) {
            move = candidate;
            break;
        }
    }
    if (!move)
        return false;
    auto manager = TenantManager::forTenant(move->tenantID());
    auto dao = manager ? manager->dao() : nullptr;
    auto moved = dao ? dao->iFolder().objectWithID(move->entityMID(), true) : nullptr;
    auto destination = dao ? dao->iFolder().objectWithID(move->destinationFolder(), true) : nullptr;
    // After the merge the moved folder's record must be gone and the destination's present. In any
    // other state the list is left untouched.
    if (moved || !destination) {
        QV_LOG_WARN(kLogContextVFS, "AWR: VCFolderMove over existing folder with invalid state.");
        return false;
    }
    VFSCommandPtr sourceCreate;
    VFSCommandPtr destinationCreate;
    // The creates are only noted here and handled after the loop, because removing them now would
    // change the list while it is being walked.
    for (const auto& command : vfsCommands) {
        if (!std::dynamic_pointer_cast<VCFolderCreate>(command))
            continue;
        if (!sourceCreate && command->entityMID() == move->entityMID())
            sourceCreate = command;
        if (!destinationCreate && command->entityMID() == move->destinationFolder())
            destinationCreate = command;
    }
    if (sourceCreate) {
        vfsCommands.remove(*sourceCreate);
        pop(*sourceCreate);
    }
    // The shared pointer keeps the command alive between removal and insertion.
    if (destinationCreate) {
        vfsCommands.remove(*destinationCreate);
        vfsCommands.insert(destinationCreate, 0);
    }
    vfsCommands.remove(*move);
    pop(*move);
    return true;
}

}  // namespace quorvia
