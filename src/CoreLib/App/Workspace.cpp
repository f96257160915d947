#include "CoreLib/App/Workspace.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/GlobalQueue.h"
#include "Platform/Log.h"

#include "CoreLib/Base/Constants.h"
#include "Platform/UserDefaults.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <cerrno>
#include <cstring>

namespace quorvia {

Workspace::Workspace() : registry_(ServiceRegistry::shared()) {}

Workspace::Workspace(ServiceRegistry& registry) : registry_(registry) {}

void Workspace::refreshRootPath()
{
    // The kernel's invalidation waits for the drive, whose calls need the main thread.
    auto drive = registry_.vfs();
    globalQueue().async([drive] {
        if (!drive || !drive->invalidatePath("/"))
            QV_LOG_WARN(kLogContextVFS, "NSWorkspace: Error invalidating root path: {}", "the drive did not take the invalidation");
    });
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
            // A placeholder keeps its date, the document's: never the time its preview came.
            // Anything else is touched, which also gives the kernel its new attributes at once.
            if (PathUtil::hasCloudExtension(path))
                continue;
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

std::vector<std::string> Workspace::openerCommand() const
{
    std::vector<std::string> command;
    if (auto defaults = registry_.userDefaults())
        if (auto configured = defaults->arrayForKey(kSettingsOpenerCommand))
            for (const auto& item : *configured)
                if (const auto* text = std::get_if<std::string>(&item); text && !text->empty())
                    command.push_back(*text);
    if (command.empty())
        command.push_back("xdg-open");
    return command;
}

void Workspace::openFile(const std::string& path)
{
    auto command = openerCommand();
    command.push_back(path);
    std::vector<char*> arguments;
    for (auto& argument : command)
        arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: the opened application outlives us and gets no signal meant for us.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    int failed = posix_spawnp(&child, arguments[0], nullptr, &attributes, arguments.data(), ::environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        QV_LOG_ERROR(kLogContextCore, "Could not open {} with {}: {}", X(path), command.front(), std::strerror(failed));
        return;
    }
    // Reaped when it ends, however long the opener runs.
    std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
}

}  // namespace quorvia
