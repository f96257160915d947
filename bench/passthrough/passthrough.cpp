// The benchmarks' anchor for the drive: a bare passthrough of a folder of the data disk over the
// same library, loop and kernel settings as the drive (calls served in turn, as the drive serves
// those that do not wait for the network; the drive's entry, attribute and missing-name timeouts,
// no writeback cache, auto_cache).
//   bench_passthrough SOURCE MOUNTPOINT [--xattr]
// Without --xattr it answers ENOSYS to extended attributes, so the kernel stops asking; with it
// getxattr/listxattr go to the disk. Runs in the foreground until unmounted or signalled.
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include "Platform/DriveKernelCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Put by real() in front of the paths the handlers receive. main sets it once before the session
// exists; after that it is only read.
std::string source;

// Plain joining works because FUSE paths start with a slash: source "/data" with "/a/b" gives
// "/data/a/b", and the mount's root "/" gives "/data/".
std::string real(const char* path) { return source + path; }

int opGetattr(const char* path, struct stat* status, fuse_file_info* info)
{
    // An open file is asked through its descriptor, which stays valid after a rename or unlink. By
    // path, lstat makes a symbolic link report itself, not its target.
    int result = info ? fstat(static_cast<int>(info->fh), status) : lstat(real(path).c_str(), status);
    return result == 0 ? 0 : -errno;
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    DIR* directory = opendir(real(path).c_str());
    if (!directory)
        return -errno;
    while (dirent* entry = readdir(directory)) {
        struct stat status {};
        status.st_ino = entry->d_ino;
        // d_type is the file-type part of a mode shifted down by 12 bits: DT_DIR, 4, becomes
        // 0040000, which is S_IFDIR. DT_UNKNOWN becomes 0, no type.
        status.st_mode = static_cast<mode_t>(entry->d_type) << 12;
        // Offset 0 tells libfuse that the whole directory comes in one pass, so it keeps the
        // listing and serves later offsets itself; that is why the handler ignores its own offset
        // argument.
        if (fill(buffer, entry->d_name, &status, 0, static_cast<fuse_fill_dir_flags>(0)))
            break;
    }
    closedir(directory);
    return 0;
}

int opMkdir(const char* path, mode_t mode) { return mkdir(real(path).c_str(), mode) == 0 ? 0 : -errno; }
int opUnlink(const char* path) { return unlink(real(path).c_str()) == 0 ? 0 : -errno; }
int opRmdir(const char* path) { return rmdir(real(path).c_str()) == 0 ? 0 : -errno; }

int opRename(const char* from, const char* to, unsigned int flags)
{
    // Flags ask for no-replace or exchange, which plain rename() cannot honour; going on would
    // overwrite an existing target.
    if (flags)
        return -EINVAL;
    return rename(real(from).c_str(), real(to).c_str()) == 0 ? 0 : -errno;
}

int opChmod(const char* path, mode_t mode, fuse_file_info*) { return chmod(real(path).c_str(), mode) == 0 ? 0 : -errno; }

int opTruncate(const char* path, off_t size, fuse_file_info* info)
{
    int result = info ? ftruncate(static_cast<int>(info->fh), size) : truncate(real(path).c_str(), size);
    return result == 0 ? 0 : -errno;
}

int opUtimens(const char* path, const timespec times[2], fuse_file_info*)
{
    // The times pass through untouched, so UTIME_NOW and UTIME_OMIT keep their meaning, and a link
    // is stamped itself.
    return utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int opOpen(const char* path, fuse_file_info* info)
{
    int descriptor = open(real(path).c_str(), info->flags | O_CLOEXEC);
    if (descriptor < 0)
        return -errno;
    // From here the descriptor belongs to this open: read, write and fsync take it back out of fh,
    // and opRelease closes it.
    info->fh = static_cast<uint64_t>(descriptor);
    return 0;
}

int opCreate(const char* path, mode_t mode, fuse_file_info* info)
{
    int descriptor = open(real(path).c_str(), info->flags | O_CREAT | O_CLOEXEC, mode);
    if (descriptor < 0)
        return -errno;
    info->fh = static_cast<uint64_t>(descriptor);
    return 0;
}

int opRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info)
{
    // The explicit offset leaves no file position to keep between requests. At the end of the file
    // the count is 0, which is passed on as an empty read.
    ssize_t count = pread(static_cast<int>(info->fh), buffer, size, offset);
    return count < 0 ? -errno : static_cast<int>(count);
}

int opWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* info)
{
    ssize_t count = pwrite(static_cast<int>(info->fh), buffer, size, offset);
    return count < 0 ? -errno : static_cast<int>(count);
}

int opRelease(const char*, fuse_file_info* info)
{
    // Release comes once per successful open or create, after the last use of the handle, and FUSE
    // ignores its result.
    close(static_cast<int>(info->fh));
    return 0;
}

int opFsync(const char*, int dataOnly, fuse_file_info* info)
{
    int result = dataOnly ? fdatasync(static_cast<int>(info->fh)) : fsync(static_cast<int>(info->fh));
    return result == 0 ? 0 : -errno;
}

int opStatfs(const char* path, struct statvfs* status) { return statvfs(real(path).c_str(), status) == 0 ? 0 : -errno; }

int opGetxattr(const char* path, const char* name, char* value, size_t size)
{
    // With size 0 the call only returns the length needed, which goes back as the answer; a buffer
    // too small yields -ERANGE.
    ssize_t count = lgetxattr(real(path).c_str(), name, value, size);
    return count < 0 ? -errno : static_cast<int>(count);
}

int opListxattr(const char* path, char* list, size_t size)
{
    ssize_t count = llistxattr(real(path).c_str(), list, size);
    return count < 0 ? -errno : static_cast<int>(count);
}

// libfuse calls this while the connection is set up, before the other handlers. The null result
// becomes the private data, which no handler here uses.
void* opInit(fuse_conn_info* connection, fuse_config* config)
{
    // Without the writeback cache, writes reach opWrite instead of being gathered in the kernel
    // first.
    connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    config->use_ino = 0;
    // On open, the kernel's cached pages are dropped if the file's size or modification time has
    // changed.
    config->auto_cache = 1;
    config->entry_timeout = quorvia::kDriveEntryTimeoutSeconds;
    config->attr_timeout = quorvia::kDriveAttributeTimeoutSeconds;
    config->negative_timeout = quorvia::kDriveNegativeTimeoutSeconds;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOURCE MOUNTPOINT [--xattr]\n", argv[0]);
        return 2;
    }
    source = argv[1];
    const bool forwardAttributes = argc > 3 && std::strcmp(argv[3], "--xattr") == 0;

    // Value-initialised, so handlers left unset are null and libfuse answers ENOSYS for them;
    // extended attributes are refused this way without --xattr.
    fuse_operations operations{};
    operations.getattr = opGetattr;
    operations.readdir = opReaddir;
    operations.mkdir = opMkdir;
    operations.unlink = opUnlink;
    operations.rmdir = opRmdir;
    operations.rename = opRename;
    operations.chmod = opChmod;
    operations.truncate = opTruncate;
    operations.utimens = opUtimens;
    operations.open = opOpen;
    operations.create = opCreate;
    operations.read = opRead;
    operations.write = opWrite;
    operations.release = opRelease;
    operations.fsync = opFsync;
    operations.statfs = opStatfs;
    operations.init = opInit;
    if (forwardAttributes) {
        operations.getxattr = opGetxattr;
        operations.listxattr = opListxattr;
    }

    // The first entry stands for the program name, which option parsing skips.
    std::vector<std::string> arguments{
        argv[0], "-o",
        "fsname=passthrough,auto_cache,entry_timeout=" + std::to_string(quorvia::kDriveEntryTimeoutSeconds) +
            ",attr_timeout=" + std::to_string(quorvia::kDriveAttributeTimeoutSeconds) +
            ",negative_timeout=" + std::to_string(quorvia::kDriveNegativeTimeoutSeconds)};
    // These point into the strings of arguments, so that vector must not change until fuse_new has
    // parsed them.
    std::vector<char*> pointers;
    for (auto& argument : arguments)
        pointers.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
    fuse* session = fuse_new(&args, &operations, sizeof operations, nullptr);
    fuse_opt_free_args(&args);
    if (!session)
        return 1;
    if (fuse_mount(session, argv[2]) != 0) {
        fuse_destroy(session);
        return 1;
    }
    // SIGINT, SIGTERM and SIGHUP now end the loop instead of the process, so the unmount below
    // still runs.
    fuse_set_signal_handlers(fuse_get_session(session));
    std::printf("mounted\n");
    // Stdout into a pipe is buffered, so without the flush a waiting parent would not see the line
    // while the loop runs.
    std::fflush(stdout);
    // The single-threaded loop runs one handler at a time, so the handlers need no locking.
    int result = fuse_loop(session);
    fuse_remove_signal_handlers(fuse_get_session(session));
    // Unmounting needs the session, so destroying it comes last.
    fuse_unmount(session);
    fuse_destroy(session);
    return result == 0 ? 0 : 1;
}
