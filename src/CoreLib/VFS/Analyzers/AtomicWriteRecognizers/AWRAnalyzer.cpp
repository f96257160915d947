/*
 * Rewrites stretches of the command list while keeping the status manager's per-record counts
 * level with the commands that remain. The three-argument removeCommands finds out whether an
 * equal command stays outside the run, then hands over to the four-argument one, which pops,
 * removes and inserts in that order. Both go through push and pop, which do nothing for a tenant
 * without a manager or status manager.
 */
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWRAnalyzer.h"

#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Error.h"

#include <algorithm>
#include <typeinfo>

namespace quorvia {

bool AWRAnalyzer::analyze(VFSCommandList&)
{
    QVException::abstractMethod();
}

void AWRAnalyzer::push(const VFSCommand& command)
{
    if (auto manager = TenantManager::forTenant(command.tenantID()))
        if (auto status = manager->statusManager())
            status->push(command.entityMID());
}

void AWRAnalyzer::pop(const VFSCommand& command)
{
    if (auto manager = TenantManager::forTenant(command.tenantID()))
        if (auto status = manager->statusManager())
            status->pop(command.entityMID());
}

void AWRAnalyzer::removeCommands(VFSCommandList& vfsCommands, Range range, const VFSCommandPtr& replacement)
{
    bool equalStays = false;
    if (replacement) {
        const std::size_t end = std::min(range.location + range.length, vfsCommands.size());
        // Members inside the run are skipped because they are about to go. With location 2 and
        // length 3 in a list of 6, end is 5 and only 0, 1 and 5 are compared.
        for (std::size_t i = 0; i < vfsCommands.size() && !equalStays; ++i)
            equalStays = (i < range.location || i >= end) && vfsCommands[i]->isEqual(replacement.get());
    }
    removeCommands(vfsCommands, range, replacement, equalStays);
}

void AWRAnalyzer::removeCommands(VFSCommandList& vfsCommands, Range range, const VFSCommandPtr& replacement, bool equalStays)
{
    // A replacement of the same record takes over the count of one removed command instead of a
    // pop and a push: those would settle the record and make it syncing again, two saves each
    // time, and leave its count and status where they were.
    VFSCommandPtr handedOver;
    const std::size_t end = std::min(range.location + range.length, vfsCommands.size());
    for (std::size_t i = range.location; replacement && replacement->entityMID() && i < end; ++i)
        if (vfsCommands[i]->entityMID() == replacement->entityMID() && vfsCommands[i]->tenantID() == replacement->tenantID()) {
            handedOver = vfsCommands[i];
            break;
        }
    // The pops come before removeRange because they read the commands by index. At most one
    // command is spared; a second one of the same record is popped.
    for (std::size_t i = range.location; i < end; ++i)
        if (vfsCommands[i] != handedOver)
            pop(*vfsCommands[i]);
    vfsCommands.removeRange(range.location, range.length);
    if (replacement && !equalStays) {
        vfsCommands.insertNew(replacement, range.location);
        if (!handedOver)
            push(*replacement);
    } else if (handedOver) {
        // The replacement stays out, so nothing takes over the spared count and it is popped after
        // all.
        pop(*handedOver);
    }
}

Range AWRAnalyzer::rangeOfClasses(const VFSCommandList& vfsCommands, const std::vector<std::type_index>& classes)
{
    std::vector<std::type_index> kinds;
    kinds.reserve(vfsCommands.size());
    // typeid gives the exact class, so a derived command does not match its base here as it would
    // in a dynamic cast.
    for (const auto& command : vfsCommands)
        kinds.emplace_back(typeid(*command));
    return ArrayUtil::rangeOfContainingArray(kinds, classes);
}

}  // namespace quorvia
