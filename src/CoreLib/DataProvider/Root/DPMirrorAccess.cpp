/*
 * Carries a server answer over to the local side: the tenant's store, its sync status, the drive's
 * path index, the desktop and the user. The functions are stateless and find their target through
 * TenantManager or ServiceRegistry at each call. Where a tenant or an optional service is absent,
 * the step is skipped or reported as null or false, so a caller need not check first.
 */
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/DataProvider/Document/DPDocument.h"
#include "CoreLib/DataProvider/Root/DriveEcho.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBNode.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"

namespace quorvia {

std::shared_ptr<TenantManager> DPMirrorAccess::tenantManager(const std::string& tenantID)
{
    return TenantManager::forTenant(tenantID);
}

std::shared_ptr<DAOTenant> DPMirrorAccess::dao(const std::string& tenantID)
{
    auto manager = tenantManager(tenantID);
    return manager ? manager->dao() : nullptr;
}

bool DPMirrorAccess::save(const std::string& tenantID)
{
    auto tenantDao = dao(tenantID);
    // False covers an unknown tenant as well as a failed save.
    return tenantDao && tenantDao->save();
}

bool DPMirrorAccess::isUsableServerID(const std::optional<std::string>& identifier)
{
    // The presence test comes first because the other two dereference the optional.
    return identifier && PathUtil::isSafePathComponent(*identifier) && !PathUtil::isNewID(*identifier);
}

void DPMirrorAccess::showUserNotification(const std::string& text)
{
    if (auto manager = ServiceRegistry::shared().uiNotificationManager())
        manager->show(text);
}

bool DPMirrorAccess::hasLocalChange(const DBDocument& document) { return ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(document); }

void DPMirrorAccess::popSyncStatus(const std::string& tenantID, const std::optional<ObjectID>& objectID)
{
    auto manager = tenantManager(tenantID);
    // Covers both gaps, no manager for the tenant and a manager without a status registry; either
    // way nothing is popped.
    if (auto status = manager ? manager->statusManager() : nullptr)
        status->pop(objectID);
}

void DPMirrorAccess::resetIndexBelowParentOf(const std::string& relativePath)
{
    // For "Tenant/Docs/a.txt" the prefix is "Tenant/Docs", so the entries of the file's siblings
    // are reset with it.
    if (auto drive = ServiceRegistry::shared().vfs())
        drive->resetIndexForPrefix(PathUtil::stringByDeletingLastPathComponent(relativePath));
}

void DPMirrorAccess::refreshParentOf(const std::string& fullPath)
{
    if (auto desktop = ServiceRegistry::shared().workspace())
        desktop->refreshPath(PathUtil::stringByDeletingLastPathComponent(fullPath));
}

void DPMirrorAccess::refreshTenantFolder(const std::string& tenantID)
{
    if (auto desktop = ServiceRegistry::shared().workspace())
        desktop->refreshTenantPath(tenantID);
}

void DPMirrorAccess::updateBadge(const std::shared_ptr<DBNode>& node)
{
    if (!node)
        return;
    if (auto finder = ServiceRegistry::shared().finder())
        finder->updateNode(node);
}

void DPMirrorAccess::removeThroughDrive(const std::string& tenantID, const std::vector<std::shared_ptr<DBFile>>& files,
                                        const std::string& operation, std::function<void()> done)
{
    std::vector<DriveEcho::Step> steps;
    // The path is read now, while the step is built, and the step shares ownership of the file, so
    // the caller's vector need not outlive this call.
    for (const auto& file : files)
        steps.push_back({file, DriveEcho::Operation::Remove, file->fullPath(), {}, {}, {}});
    // The error handler captures the operation name by value, as it may run after this function
    // has returned. Errors are only logged: `done` takes no argument, so the caller does not learn
    // from it that a removal failed.
    DriveEcho::perform(
        tenantID, std::move(steps),
        [operation](const std::string& error) {
            QV_LOG_ERROR(kLogContextDataProvider, "Error removing document via {}: {}", operation, error);
        },
        std::move(done));
}

}  // namespace quorvia
