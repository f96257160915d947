#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWRAnalyzer.h"

#include "CoreLib/Persistence/SyncStatusManager.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Error.h"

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
    for (std::size_t i = range.location; i < range.location + range.length && i < vfsCommands.size(); ++i)
        pop(*vfsCommands[i]);
    vfsCommands.removeRange(range.location, range.length);
    if (replacement && vfsCommands.insert(replacement, range.location))
        push(*replacement);
}

Range AWRAnalyzer::rangeOfClasses(const VFSCommandList& vfsCommands, const std::vector<std::type_index>& classes)
{
    std::vector<std::type_index> kinds;
    kinds.reserve(vfsCommands.size());
    for (const auto& command : vfsCommands)
        kinds.emplace_back(typeid(*command));
    return ArrayUtil::rangeOfContainingArray(kinds, classes);
}

}  // namespace quorvia
