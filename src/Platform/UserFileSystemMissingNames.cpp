#include "Platform/UserFileSystemSession.h"

#include "Platform/DriveKernelCache.h"
#include "Platform/Log.h"

#include <cstring>
#include <system_error>

namespace quorvia {

bool UserFileSystem::Session::noteMissing(std::uint64_t parent, const std::string& name,
                                          std::uint64_t invalidationsBefore)
{
    // Many probes of names in a few folders: the notes stay small, and once past the bound the
    // lapsed ones go (the kernel has dropped those itself).
    constexpr std::size_t kSweepAbove = 4096;
    const auto now = std::chrono::steady_clock::now();
    std::string key;
    {
        // The path is read under the notes' lock: a rename of the folder either came before
        // (the path is the new one) or moves this note after.
        std::lock_guard lock(missingMutex);
        auto kernelPath = nodes.pathIn(parent, name);
        if (!kernelPath)
            return false;
        key = delegatePath(*kernelPath);
        if (missingNames.size() > kSweepAbove)
            std::erase_if(missingNames, [&](const auto& entry) {
                return now - entry.second.answeredAt > std::chrono::seconds(kDriveNegativeTimeoutSeconds);
            });
        missingNames[key] = MissingName{std::move(*kernelPath), now};
    }
    // Read after the note: an invalidation asked before this read either found the note or is
    // seen here. Its turn comes after this answer reached the kernel, which holds the folder
    // until then.
    if (invalidationsAsked.load() != invalidationsBefore)
        queueInvalidations({key});
    return true;
}

void UserFileSystem::Session::missingNamesMoved(const std::string& fromKernelPath, const std::string& toKernelPath)
{
    const std::string from = fromKernelPath + "/";
    const std::string to = toKernelPath + "/";
    std::lock_guard lock(missingMutex);
    std::erase_if(missingNames, [&](const auto& entry) { return entry.second.kernelPath.starts_with(to); });
    std::vector<MissingName> moved;
    std::erase_if(missingNames, [&](const auto& entry) {
        if (!entry.second.kernelPath.starts_with(from))
            return false;
        moved.push_back(MissingName{to + entry.second.kernelPath.substr(from.size()), entry.second.answeredAt});
        return true;
    });
    for (auto& missing : moved) {
        std::string key = delegatePath(missing.kernelPath);
        missingNames[std::move(key)] = std::move(missing);
    }
}

void UserFileSystem::Session::queueInvalidations(const std::vector<std::string>& paths)
{
    ++invalidationsAsked;
    {
        std::lock_guard lock(invalidationMutex);
        if (!invalidationAccepting)
            return;
        // A path already waiting is invalidated once: its turn comes after every change so far.
        for (const auto& path : paths)
            if (invalidationQueued.insert(path).second)
                invalidationQueue.push_back(path);
    }
    invalidationCondition.notify_one();
}

void UserFileSystem::Session::madeByKernel(const std::string& kernelPath)
{
    std::string key = delegatePath(kernelPath);
    std::lock_guard lock(missingMutex);
    missingNames.erase(key);
}

void UserFileSystem::Session::forgetMissingNames()
{
    // Counted before the notes are read, so that a lookup noting its name after this reading
    // drops it again itself.
    ++invalidationsAsked;
    std::vector<std::string> paths;
    {
        std::lock_guard lock(missingMutex);
        for (const auto& [path, missing] : missingNames)
            paths.push_back(path);
    }
    queueInvalidations(paths);
}

std::vector<std::string> UserFileSystem::Session::takeMissingAt(const std::string& path)
{
    std::vector<std::string> taken;
    const auto now = std::chrono::steady_clock::now();
    const std::string inside = path == "/" ? path : path + "/";
    std::lock_guard lock(missingMutex);
    std::erase_if(missingNames, [&](const auto& entry) {
        const std::string& key = entry.first;
        const bool at = key == path ||
                        (key.starts_with(inside) && key.find('/', inside.size()) == std::string::npos);
        if (!at)
            return false;
        if (now - entry.second.answeredAt <= std::chrono::seconds(kDriveNegativeTimeoutSeconds))
            taken.push_back(entry.second.kernelPath);
        return true;
    });
    return taken;
}

void UserFileSystem::Session::dropMissing(const std::string& kernelPath)
{
    const auto slash = kernelPath.find_last_of('/');
    if (slash == std::string::npos)
        return;
    const std::string parent = slash == 0 ? "/" : kernelPath.substr(0, slash);
    const std::string name = kernelPath.substr(slash + 1);
    auto parentNode = nodes.nodeAt(parent);
    if (!parentNode)
        return;  // the kernel no longer holds the folder, nor anything in it
    int result = fuse_lowlevel_notify_inval_entry(fuse, *parentNode, name.c_str(), name.size());
    if (result != 0 && result != -ENOENT)
        QV_LOG_DEBUG(kLogContextVFS, "Dropping the missing name {} answered {}", anonymized(kernelPath), std::strerror(-result));
}

bool UserFileSystem::Session::startInvalidations()
{
    std::lock_guard lock(invalidationMutex);
    invalidationAccepting = true;
    try {
        invalidationThread = std::thread([this] { runInvalidations(); });
    } catch (const std::system_error& failure) {
        QV_LOG_ERROR(kLogContextVFS, "Could not start the drive's invalidation thread: {}", failure.what());
        invalidationAccepting = false;
        return false;
    }
    return true;
}

void UserFileSystem::Session::runInvalidations()
{
    for (;;) {
        std::string path;
        {
            std::unique_lock lock(invalidationMutex);
            invalidationCondition.wait(lock, [&] { return !invalidationAccepting || !invalidationQueue.empty(); });
            if (!invalidationAccepting)
                return;
            path = std::move(invalidationQueue.front());
            invalidationQueue.pop_front();
            invalidationQueued.erase(path);
        }
        // The kernel may wait here for a request of the drive's: never under a lock of ours.
        if (auto node = nodes.nodeAt(path)) {
            int result = fuse_lowlevel_notify_inval_inode(fuse, *node, 0, 0);
            // ENOENT: the kernel has nothing cached for the node, which is what was wanted.
            if (result != 0 && result != -ENOENT)
                QV_LOG_DEBUG(kLogContextVFS, "Invalidating {} answered {}", anonymized(path), std::strerror(-result));
        }
        // A folder that changed may now hold a name the kernel keeps as missing.
        for (const auto& missing : takeMissingAt(path))
            dropMissing(missing);
    }
}

void UserFileSystem::Session::stopInvalidations()
{
    // Whoever takes the thread out joins it: a second stop finds nothing to join.
    std::thread worker;
    {
        std::lock_guard lock(invalidationMutex);
        invalidationAccepting = false;
        invalidationQueue.clear();
        invalidationQueued.clear();
        worker = std::move(invalidationThread);
    }
    invalidationCondition.notify_all();
    if (worker.joinable())
        worker.join();
}

}  // namespace quorvia
