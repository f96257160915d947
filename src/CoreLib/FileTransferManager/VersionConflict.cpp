#include "CoreLib/FileTransferManager/VersionConflict.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/ConflictNotifications.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/ConflictManagerService.h"
#include "CoreLib/Base/Services/FileTransferService.h"
#include "CoreLib/Base/Services/WorkspaceService.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>

namespace quorvia {

std::vector<std::string> VersionConflict::mark(const std::shared_ptr<DBDocument>& document, std::int64_t remoteVersion,
                                               const std::string& remoteFilename, ServiceRegistry& registry)
{
    assertMain();
    QV_LOG_INFO(kLogContextFileTransfer, "Document {} is in conflict with version {}.", X(document->name()), remoteVersion);
    document->setRemoteConflictFilename(remoteFilename.empty() ? document->name() : remoteFilename);
    document->setRemoteConflictVersion(remoteVersion);
    document->setRemoteConflictDate(Date::now());
    auto manager = TenantManager::forTenant(document->tenantID(), registry);
    if (auto dao = manager ? manager->dao() : nullptr)
        dao->save();
    if (auto status = manager ? manager->statusManager() : nullptr)
        status->documentConflicted(document);
    std::vector<std::string> paths;
    if (auto conflicts = manager ? manager->conflictManager() : nullptr)
        for (const auto& file : document->files())
            if (file)
                if (auto path = conflicts->registerConflict(file); !path.empty())
                    paths.push_back(path);
    // The user is told as for a conflict the timeline finds; the upload does not know who made it.
    registry.notificationCenter().post(kDocumentConflictedNotification, {{"tenantID", document->tenantID()},
                                                                         {"documentID", document->entityID()},
                                                                         {"version", remoteVersion},
                                                                         {"creator", std::string()}});
    return paths;
}

bool VersionConflict::keepLocalBytesApart(DBDocument& document, std::int64_t remoteVersion)
{
    const auto local = document.dataVersionURL();
    const auto directory = document.dataDirectoryURL();
    std::error_code error;
    if (document.version().value_or(0) != remoteVersion || !local || !directory || !std::filesystem::exists(*local, error))
        return true;
    for (std::int64_t number = remoteVersion + 1; number <= remoteVersion + 100; ++number) {
        const auto target = *directory / std::to_string(number);
        if (::renameat2(AT_FDCWD, local->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            document.setVersion(number);
            return true;
        }
        if (errno != EEXIST && errno != ENOTEMPTY)
            break;
    }
    QV_LOG_ERROR(kLogContextFileTransfer, "Error moving the local bytes away from the conflict version: {}: {}",
                 X(local->string()), std::strerror(errno));
    return false;
}

void VersionConflict::recordAndFetch(const std::shared_ptr<DBDocument>& document, std::int64_t remoteVersion,
                                     const std::string& remoteFilename, ServiceRegistry& registry)
{
    const bool apart = keepLocalBytesApart(*document, remoteVersion);
    const auto paths = mark(document, remoteVersion, remoteFilename, registry);
    if (auto desktop = registry.workspace())
        desktop->refreshPaths(paths);
    if (!apart)
        return;
    // In conflict, the download fetches the remote version into the conflict data file.
    if (auto transfers = registry.fileTransferManager())
        transfers->download(document, true);
}

}  // namespace quorvia
