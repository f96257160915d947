/*
 * Applies queued folder moves to the queued create of the same folder. For each create, analyze
 * walks the moves in list order, marks them for removal and writes each destination found into the
 * create as its parent, so the last one wins; all marked commands are popped together after the
 * scan.
 */
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_IFolderCreateThenMove.h"

#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderMove.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"

namespace quorvia {

void VAC_IFolderCreateThenMove::analyze(VFSCommandList& exeCommands, VFSCommandQueue&)
{
    std::vector<std::shared_ptr<VCFolderCreate>> creates;
    std::vector<std::shared_ptr<VCFolderMove>> moves;
    for (const auto& command : exeCommands) {
        if (auto create = std::dynamic_pointer_cast<VCFolderCreate>(command))
            creates.push_back(create);
        else if (auto move = std::dynamic_pointer_cast<VCFolderMove>(command))
            moves.push_back(move);
    }
    std::vector<VFSCommandPtr> marked;
    for (const auto& create : creates) {
        if (!create->entityMID())
            continue;
        bool moved = false;
        bool destinationGone = false;
        auto dao = daoFor(create->tenantID());
        for (const auto& move : moves) {
            if (move->entityMID() != create->entityMID())
                continue;
            moved = true;
            marked.push_back(move);
            // Without a destination folder the collection itself is the new parent.
            const auto& target = move->destinationFolder() ? move->destinationFolder() : move->collection();
            auto destination = dao ? dao->iFolder().objectWithID(target, true) : nullptr;
            // Set anew by each move, so only the last destination counts: with moves to P, then Q,
            // a missing P does no harm, while a missing Q takes the create out too. Without
            // data-access objects for the tenant no destination is found, which ends the same way.
            destinationGone = !destination || destination->filename().empty() || destination->markedForDeletion();
            if (!destination)
                continue;
            create->setParentID(destination->entityID());
            create->setParentIsFolder(std::dynamic_pointer_cast<DBFolder>(destination) != nullptr);
        }
        if (moved && destinationGone)
            marked.push_back(create);
    }
    popAndRemove(exeCommands, marked);
}

}  // namespace quorvia
