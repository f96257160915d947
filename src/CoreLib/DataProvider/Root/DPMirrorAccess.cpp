#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"

#include "CoreLib/Main/Anonymizer.h"
#include "CoreLib/Main/QVUINotificationManager.h"
#include "CoreLib/Main/ServiceRegistry.h"
#include "CoreLib/Main/SyncStatusManager.h"
#include "CoreLib/Main/TenantManager.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBNode.h"
#include "CoreLib/Util/PathUtil.h"
#include "Platform/Log.h"
#include "Platform/SerialQueue.h"

#include <filesystem>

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
    return tenantDao && tenantDao->save();
}

bool DPMirrorAccess::isUsableServerID(const std::optional<std::string>& identifier)
{
    return identifier && PathUtil::isSafePathComponent(*identifier) && !PathUtil::isNewID(*identifier);
}

void DPMirrorAccess::showUserNotification(const std::string& text)
{
    if (auto manager = ServiceRegistry::shared().uiNotificationManager())
        manager->show(text);
}

void DPMirrorAccess::popSyncStatus(const std::string& tenantID, const std::optional<ObjectID>& objectID)
{
    auto manager = tenantManager(tenantID);
    if (auto status = manager ? manager->statusManager() : nullptr)
        status->pop(objectID);
}

void DPMirrorAccess::resetIndexBelowParentOf(const std::string& relativePath)
{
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
    std::vector<std::string> paths;
    for (const auto& file : files) {
        file->setTimelineDeleted(true);
        paths.push_back(file->fullPath());
    }
    save(tenantID);
    auto drive = ServiceRegistry::shared().vfs();
    auto queue = drive ? drive->queue() : nullptr;
    if (!queue) {
        QV_LOG_ERROR(kLogContextDataProvider, "Error removing document via {}: {}", operation, "the drive is not mounted");
        done();
        return;
    }
    queue->async([paths, operation, done = std::move(done)] {
        for (const auto& path : paths) {
            std::error_code error;
            std::filesystem::remove(path, error);
            if (error)
                QV_LOG_ERROR(kLogContextDataProvider, "Error removing document via {}: {}", operation, X(path) + ": " + error.message());
        }
        done();
    });
}

}  // namespace quorvia
