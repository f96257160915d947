/*
 * Carries out the side work of changes made on the drive: moving local data, dropping a file's
 * content, describing deletions and refreshing folders. The functions keep no state of their own;
 * each finds its services through the tenant's manager or the shared registry and gives up quietly
 * where one is absent. Order matters in the removal of content, where the status is set and saved
 * before the data goes.
 */
#include "CoreLib/VFS/PathHandlers/Util/NodeChanges.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/SyncManagerService.h"
#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/Base/Services/WorkspaceService.h"
#include "CoreLib/DataProvider/Tenant/TenantSettings.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace quorvia::NodeChanges {

bool userHasUnarchivingSupport(const std::string& tenantID)
{
    // An unknown tenant, or settings of another type, leaves the pointer null and so answers
    // false.
    auto manager = TenantManager::forTenant(tenantID);
    auto settings = manager ? std::dynamic_pointer_cast<TenantSettings>(manager->settings()) : nullptr;
    return settings && settings->userHasUnarchivingSupport();
}

SyncStatusEffects statusEffects(const std::string& tenantID)
{
    return SyncStatusEffects::forTenant(tenantID, ServiceRegistry::shared());
}

bool moveItem(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error)
{
    error.clear();
    // An item's own path counts as an existing target for RENAME_NOREPLACE, so this no-op would
    // otherwise fail. Only the spelling is compared; whether the item exists is not checked.
    if (from == to)
        return true;
    // The kernel tests for the target and renames in one step, so no file can appear in between. A
    // target on another file system fails with EXDEV, since nothing is copied.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    error = std::error_code(errno, std::generic_category());
    return false;
}

void deleteFileData(const std::shared_ptr<DBFile>& file, DAOTenant& dao)
{
    assertMain();
    // Stored before the data is removed: if the process ends in between, the record says unsynced
    // and data is left over, rather than the record promising content that is gone.
    statusEffects(file->tenantID()).setCurrentSyncStatus(file, CurrentSyncStatusUnsynced);
    dao.save();
    if (auto folder = file->dataDirectoryURL())
        ContentKeeper::of(ServiceRegistry::shared()).removeChosen(*folder, *file, "file removed on the drive");
}

VFSDeleteRequestPtr createRecursiveDeleteRequest(const DBNode& node)
{
    // Files are told apart first; whatever is not a file becomes a folder request. A folder
    // holding two files and one empty folder gives a request with three children, the last without
    // any.
    if (auto* file = dynamic_cast<const DBFile*>(&node)) {
        auto request = std::make_shared<VFSDeleteFileRequest>();
        request->tenantID = file->tenantID();
        request->entityID = file->entityID();
        request->name = file->filename();
        // A file without a document keeps the request's default document ID.
        if (auto document = file->document())
            request->documentID = document->entityID();
        return request;
    }
    auto request = std::make_shared<VFSDeleteFolderRequest>();
    request->tenantID = node.tenantID();
    request->entityID = node.entityID();
    request->name = node.filename();
    if (auto* container = dynamic_cast<const DBIFolder*>(&node))
        for (const auto& child : container->children())
            if (child)
                request->addChild(createRecursiveDeleteRequest(*child));
    return request;
}

void refreshPath(const DBNode& node)
{
    if (!node.path())
        return;
    // The root component "/" is let through by name. One unsuitable component anywhere on the way
    // ends the whole refresh, before the full path is used.
    for (const auto& component : PathUtil::pathComponents(node.relativePath()))
        if (component != "/" && !PathUtil::isSafePathComponent(component))
            return;
    if (auto workspace = ServiceRegistry::shared().workspace())
        workspace->refreshPath(node.fullPath());
}

void deleteDocumentsData(const std::string& tenantID, const std::string& documentID)
{
    auto manager = TenantManager::forTenant(tenantID);
    if (auto sync = manager ? manager->sync() : nullptr)
        sync->deleteDocumentsData({documentID});
}

}  // namespace quorvia::NodeChanges
