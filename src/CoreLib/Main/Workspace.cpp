#include "CoreLib/Main/Workspace.h"

#include "CoreLib/Main/Anonymizer.h"
#include "CoreLib/Main/Context.h"
#include "CoreLib/Main/ServiceRegistry.h"
#include "CoreLib/Util/PathUtil.h"
#include "Platform/GlobalQueue.h"
#include "Platform/Log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quorvia {

Workspace::Workspace() : registry_(ServiceRegistry::shared()) {}

Workspace::Workspace(ServiceRegistry& registry) : registry_(registry) {}

void Workspace::refreshRootPath()
{
    auto drive = registry_.vfs();
    if (!drive || !drive->invalidatePath("/"))
        QV_LOG_WARN(kLogContextVFS, "NSWorkspace: Error invalidating root path: {}", "the drive did not take the invalidation");
    // Listings are never cached by the drive, so the kernel's invalidation is all the next
    // look at the mount folder needs.
}

void Workspace::refreshPaths(const std::vector<std::string>& paths, std::function<void()> then)
{
    auto mountPath = registry_.context()->mountPath();
    auto drive = registry_.vfs();
    globalQueue().async([paths, then = std::move(then), mountPath, drive] {
        for (const auto& path : paths) {
            if (path.empty())
                continue;
            if (drive)
                if (auto relative = PathUtil::normalizedSystemPath(path, mountPath))
                    drive->invalidatePath(*relative);
            if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0)
                QV_LOG_ERROR(kLogContextVFS, "Error updating modDate for path: {}, {}", X(path), std::strerror(errno));
        }
        if (then)
            then();
    });
}

void Workspace::refreshTenantPath(const std::string& tenantID, std::function<void()> then)
{
    auto folder = registry_.context()->mountDirectoryForTenant(tenantID);
    if (!folder) {
        // A tenant without a folder on the drive has nothing to refresh; the completion still runs.
        if (then)
            globalQueue().async(std::move(then));
        return;
    }
    refreshPaths({*folder}, std::move(then));
}

}  // namespace quorvia
