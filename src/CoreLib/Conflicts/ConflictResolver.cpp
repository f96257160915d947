#include "CoreLib/Conflicts/ConflictResolver.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/ConflictNotifications.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Conflicts/ConflictFile.h"
#include "CoreLib/Conflicts/ConflictManager.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Persistence/UnsentContentMark.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/VFS.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <algorithm>

namespace quorvia {

namespace {

// The paths of the document's copies, taken before they are unregistered, so that the drive
// can make the kernel forget them.
std::vector<std::string> copyPaths(ConflictManager* conflicts, const DBDocument& document)
{
    std::vector<std::string> paths;
    if (!conflicts)
        return paths;
    for (const auto& file : document.files())
        for (const auto& conflict : conflicts->conflicts())
            if (file && conflict->fileMID() == file->objectID())
                paths.push_back(conflict->fusePath());
    return paths;
}

std::vector<std::string> folderPaths(const DBDocument& document)
{
    std::vector<std::string> folders;
    for (const auto& file : document.files()) {
        if (!file)
            continue;
        auto folder = PathUtil::stringByDeletingLastPathComponent(file->fullPath());
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    return folders;
}

std::vector<std::string> filePaths(const DBDocument& document)
{
    std::vector<std::string> paths;
    for (const auto& file : document.files())
        if (file)
            paths.push_back(file->relativePath());
    return paths;
}

ConflictManager* conflictManagerOf(const std::shared_ptr<TenantManager>& manager)
{
    return manager ? dynamic_cast<ConflictManager*>(manager->conflictManager().get()) : nullptr;
}

}  // namespace

std::optional<ConflictResolver::Conflicted> ConflictResolver::endConflict(const std::shared_ptr<DBFile>& file, const char* choice)
{
    assertMain();
    auto document = file ? file->document() : nullptr;
    if (!document || !document->hasConflict())
        return std::nullopt;
    auto manager = TenantManager::forTenant(file->tenantID());
    auto dao = manager ? manager->dao() : nullptr;
    if (!dao)
        return std::nullopt;
    QV_LOG_INFO(kLogContextVFS, "Resolving the conflict of {} by {}.", X(file->filename()), choice);
    auto paths = copyPaths(conflictManagerOf(manager), *document);
    if (auto service = manager->conflictManager())
        service->unregisterConflictForDocument(*document);
    return Conflicted{document, manager, dao, std::move(paths)};
}

void ConflictResolver::refreshPaths(const std::vector<std::string>& folders, const std::vector<std::string>& drivePaths)
{
    auto& registry = ServiceRegistry::shared();
    auto drive = registry.vfs();
    auto finder = registry.finder();
    auto reloadBadges = [finder] {
        if (finder)
            mainQueue().async([finder] { finder->reloadData(); });
    };
    auto workspace = registry.workspace();
    // The kernel forgets the copies and the files' old entries before the desktop looks again.
    auto then = [drive, drivePaths, reloadBadges] {
        if (drive)
            for (const auto& path : drivePaths)
                if (!path.empty())
                    drive->invalidatePath(path);
        reloadBadges();
    };
    if (workspace)
        workspace->refreshPaths(folders, then);
    else
        then();
}

ConflictResolverByCommit::ConflictResolverByCommit(QueueLookup queue) : queue_(std::move(queue))
{
    if (!queue_)
        queue_ = []() -> VFSCommandQueue* {
            auto drive = std::dynamic_pointer_cast<VFS>(ServiceRegistry::shared().vfs());
            return drive ? &drive->commandQueue() : nullptr;
        };
}

bool ConflictResolverByCommit::resolve(const std::shared_ptr<DBFile>& file)
{
    auto conflict = endConflict(file, "keeping the local version");
    if (!conflict)
        return false;
    auto& [document, manager, dao, paths] = *conflict;
    const std::string tenantID = file->tenantID();
    // The user has seen the service's version: the upload may go over it, but over nothing newer.
    const auto remote = document->remoteConflictVersion().value_or(0);
    if (document->baseVersion().value_or(0) < remote)
        document->setBase(remote, std::nullopt);
    document->setRemoteConflictFilename(std::nullopt);
    document->setRemoteConflictVersion(std::nullopt);
    dao->save();
    if (auto* queue = queue_())
        queue->addCommand(std::make_shared<VCFileUpload>(tenantID, file));
    else
        QV_LOG_ERROR(kLogContextVFS, "No drive to queue the upload of {} on.", X(file->filename()));
    refreshPaths(folderPaths(*document), paths);
    return true;
}

bool ConflictResolverByRevert::resolve(const std::shared_ptr<DBFile>& file)
{
    auto conflict = endConflict(file, "taking the service's version");
    if (!conflict)
        return false;
    auto& [document, manager, dao, paths] = *conflict;
    auto oldPaths = filePaths(*document);
    paths.insert(paths.end(), oldPaths.begin(), oldPaths.end());
    const std::string remoteName = document->remoteConflictFilename().value_or(document->name());
    const auto remote = document->remoteConflictVersion().value_or(0);
    // The user's own version went up after the other one: the other one is sent again to be
    // current. The base stays the user's version, which the service holds.
    const bool resend = document->baseVersion().value_or(0) > remote;
    if (!resend)
        document->setBase(remote, std::nullopt);
    document->setVersion(document->remoteConflictVersion());
    document->setName(remoteName);
    for (const auto& each : document->files())
        if (each)
            each->setFilename(each->uniqueFilename(remoteName));
    document->setRemoteConflictFilename(std::nullopt);
    document->setRemoteConflictVersion(std::nullopt);
    if (!resend) {
        // The local bytes are given up: nothing of them is to be sent, now or at a start.
        if (auto folder = document->dataDirectoryURL())
            UnsentContentMark::remove(*folder);
        for (const auto& each : document->files())
            if (each)
                each->setTransferFailed(false);
    }
    dao->save();
    if (auto status = manager->statusManager())
        status->pop(file->objectID(), true);
    // The files' names changed under the drive: its path index forgets them.
    if (auto drive = ServiceRegistry::shared().vfs()) {
        for (const auto& path : oldPaths)
            drive->resetIndexForPath(path);
        drive->resetPathIndex();
    }
    if (resend) {
        if (auto drive = std::dynamic_pointer_cast<VFS>(ServiceRegistry::shared().vfs()))
            drive->commandQueue().addCommand(std::make_shared<VCFileUpload>(file->tenantID(), file));
        else
            QV_LOG_ERROR(kLogContextVFS, "No drive to queue the upload of {} on.", X(file->filename()));
    }
    refreshPaths(folderPaths(*document), paths);
    // The rows of the uploads that met the conflict say what became of them.
    for (const auto& each : document->files())
        if (each)
            ServiceRegistry::shared().notificationCenter().post(
                kConflictTheirsTakenNotification,
                {{kUserInfoTenantID, each->tenantID()}, {"fileMID", each->objectID()}, {"filename", each->filename()}});
    return true;
}

}  // namespace quorvia
