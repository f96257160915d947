/*
 * Cancels out containers that are both created and erased within the queue. analyze pairs creates
 * with erases by record, marks each pair, then marks the tenant's other commands at or below those
 * containers, deletes the local records and pops all marked commands at the end. The marks are
 * gathered first so that isBelow is asked while the records are still there and the list does not
 * change while it is scanned.
 */
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_IFolderCreateThenDelete.h"

#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/VFS/Commands/VCCollectionCreate.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderMove.h"
#include "CoreLib/VFS/Commands/VCIFolderErase.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"

#include <algorithm>

namespace quorvia {

namespace {

bool isCreate(const VFSCommandPtr& command)
{
    return std::dynamic_pointer_cast<VCCollectionCreate>(command) || std::dynamic_pointer_cast<VCFolderCreate>(command);
}

bool isMove(const VFSCommandPtr& command)
{
    return std::dynamic_pointer_cast<VCFileMove>(command) || std::dynamic_pointer_cast<VCFolderMove>(command);
}

}  // namespace

void VAC_IFolderCreateThenDelete::analyze(VFSCommandList& exeCommands, VFSCommandQueue&)
{
    std::vector<VFSCommandPtr> creates;
    std::vector<VFSCommandPtr> erases;
    for (const auto& command : exeCommands) {
        if (isCreate(command))
            creates.push_back(command);
        else if (std::dynamic_pointer_cast<VCIFolderErase>(command))
            erases.push_back(command);
    }
    std::vector<VFSCommandPtr> marked;
    std::vector<std::pair<std::string, std::shared_ptr<DBNode>>> records;  // tenant, container
    for (const auto& create : creates) {
        // Without a record ID nothing ties an erase to this create.
        if (!create->entityMID())
            continue;
        auto erase = std::find_if(erases.begin(), erases.end(),
                                  [&](const VFSCommandPtr& e) { return e->entityMID() == create->entityMID(); });
        if (erase == erases.end())
            continue;
        marked.push_back(create);
        marked.push_back(*erase);
        // A create whose record is gone still goes with its erase, but nothing is looked up below
        // it.
        if (auto record = create->node())
            records.emplace_back(create->tenantID(), record);
    }
    // What was queued below such a container (its sub-folders' creates, new files' uploads)
    // would fail on the server, whose parent never comes; moves bring items in from outside.
    for (const auto& command : exeCommands) {
        if (isMove(command) || std::find(marked.begin(), marked.end(), command) != marked.end())
            continue;
        for (const auto& [tenantID, record] : records) {
            // isBelow counts the container itself, so its own rename goes too: of [create F,
            // rename F, create G in F, move X into F, erase F] only the move of X stays.
            if (tenantID == command->tenantID() && isBelow(*command, record->objectID())) {
                marked.push_back(command);
                break;
            }
        }
    }
    for (const auto& [tenantID, record] : records) {
        if (record->isDeleted() || record->isInvalidated())
            continue;
        if (auto dao = daoFor(tenantID))
            dao->iFolder().deleteObject(record, true);
    }
    popAndRemove(exeCommands, marked);
}

}  // namespace quorvia
