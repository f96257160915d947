/*
 * Measures disk use by a tree walk and volume space by a single statvfs call. The walk's callback
 * has no parameter for caller data, so the sum passes through a thread-local total, which keeps
 * walks on different threads apart.
 */
#include "CoreLib/Base/DirectorySize.h"

#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace quorvia {

namespace {

thread_local std::uint64_t walkTotal = 0;

int addRegularFile(const char*, const struct stat* status, int type, struct FTW*)
{
    // Other entry types, such as unreadable folders, add nothing; returning 0 keeps the walk
    // going.
    if (type == FTW_F && S_ISREG(status->st_mode))
        walkTotal += static_cast<std::uint64_t>(status->st_blocks) * 512u;
    return 0;
}

}  // namespace

std::optional<std::uint64_t> allocatedSizeOfDirectory(const std::filesystem::path& folder)
{
    struct stat status {};
    // lstat makes a symbolic link to a folder yield nothing, too.
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return std::nullopt;
    walkTotal = 0;
    // FTW_PHYS: links are reported as links, never followed; FTW_MOUNT keeps to one file system.
    if (::nftw(folder.c_str(), addRegularFile, 32, FTW_PHYS | FTW_MOUNT) != 0)
        return std::nullopt;
    return walkTotal;
}

std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& path)
{
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0)
        return std::nullopt;
    VolumeSpace space;
    space.totalSize = static_cast<float>(volume.f_blocks) * static_cast<float>(volume.f_frsize);
    // f_bavail counts the blocks open to unprivileged users, leaving out the reserved ones.
    space.freeSize = static_cast<float>(volume.f_bavail) * static_cast<float>(volume.f_frsize);
    return space;
}

}  // namespace quorvia
