/*
 * Shared base of the analyzers: it passes status changes for commands to the tenant's status
 * manager and offers lookups in the mirror. The analyze here is only a placeholder that derived
 * analyzers must override.
 */
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VACAnalyzer.h"

#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBNode.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Error.h"

namespace quorvia {

void VACAnalyzer::analyze(VFSCommandList&, VFSCommandQueue&)
{
    QVException::abstractMethod();
}

void VACAnalyzer::push(const VFSCommand& command)
{
    // Does nothing when the tenant has no manager or the manager has no status manager; pop
    // behaves the same way.
    if (auto manager = TenantManager::forTenant(command.tenantID()))
        if (auto status = manager->statusManager())
            status->push(command.entityMID());
}

void VACAnalyzer::pop(const VFSCommand& command)
{
    if (auto manager = TenantManager::forTenant(command.tenantID()))
        if (auto status = manager->statusManager())
            status->pop(command.entityMID());
}

// `commands` must not be the list's own storage, as entries are removed from the list while the
// vector is walked.
void VACAnalyzer::popAndRemove(VFSCommandList& exeCommands, const std::vector<VFSCommandPtr>& commands)
{
    for (const auto& command : commands) {
        pop(*command);
        exeCommands.remove(*command);
    }
}

std::shared_ptr<DAOTenant> VACAnalyzer::daoFor(const std::string& tenantID)
{
    auto manager = TenantManager::forTenant(tenantID);
    // Null for a tenant without a manager, so callers have to test the result.
    return manager ? manager->dao() : nullptr;
}

bool VACAnalyzer::isBelow(const VFSCommand& command, const ObjectID& container)
{
    auto node = command.node();
    if (!node)
        return false;
    // Compares each step of the node's path with the container and skips empty steps.
    for (const auto& step : node->pathNodes())
        if (step && step->objectID() == container)
            return true;
    return false;
}

}  // namespace quorvia
