/*
 * Puts the new name of a queued rename into the create of the same record and takes the rename out
 * through the queue, so that one command is left to send. Collections and folders run through the
 * same fold template and differ only in the command classes and the setter passed in; lists of
 * fewer than two commands are skipped.
 */
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_CreateRename.h"

#include "CoreLib/VFS/Commands/VCCollectionCreate.h"
#include "CoreLib/VFS/Commands/VCCollectionRename.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderRename.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "CoreLib/VFS/VFSCommandQueue.h"

namespace quorvia {

namespace {

template <class Create, class Rename, class Apply>
void fold(VFSCommandList& exeCommands, VFSCommandQueue& queue, Apply apply)
{
    // Creates are gathered first because the removal below changes the list.
    std::vector<std::shared_ptr<Create>> creates;
    for (const auto& command : exeCommands)
        if (auto create = std::dynamic_pointer_cast<Create>(command))
            creates.push_back(create);
    for (const auto& create : creates) {
        if (!create->entityMID())
            continue;
        std::shared_ptr<Rename> rename;
        for (const auto& command : exeCommands) {
            rename = std::dynamic_pointer_cast<Rename>(command);
            if (rename && rename->entityMID() == create->entityMID())
                break;
            // A rename of another record must not survive the loop: for [create A, rename B] A
            // would otherwise get B's name.
            rename.reset();
        }
        if (!rename)
            continue;
        // Only the first rename found is folded; a later one for the same record stays in the
        // list.
        apply(*create, rename->neuName());
        queue.removeExeCommand(*rename);
    }
}

}  // namespace

void VAC_CreateRename::analyze(VFSCommandList& exeCommands, VFSCommandQueue& queue)
{
    if (exeCommands.size() <= 1)
        return;
    analyzeCollections(exeCommands, queue);
    analyzeFolders(exeCommands, queue);
}

void VAC_CreateRename::analyzeCollections(VFSCommandList& exeCommands, VFSCommandQueue& queue)
{
    fold<VCCollectionCreate, VCCollectionRename>(
        exeCommands, queue, [](VCCollectionCreate& create, const std::string& name) { create.setCollectionName(name); });
}

void VAC_CreateRename::analyzeFolders(VFSCommandList& exeCommands, VFSCommandQueue& queue)
{
    fold<VCFolderCreate, VCFolderRename>(exeCommands, queue,
                                         [](VCFolderCreate& create, const std::string& name) { create.setName(name); });
}

}  // namespace quorvia
