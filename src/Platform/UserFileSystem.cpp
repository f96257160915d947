#define FUSE_USE_VERSION 312

#include "Platform/UserFileSystem.h"

#include "Platform/DriveKernelCache.h"
#include "Platform/Log.h"

#include <fuse.h>
#include <fuse_log.h>
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

extern char** environ;

namespace quorvia {

namespace {

constexpr int kLog = kLogContextVFS;
// The largest extended-attribute value the kernel passes (XATTR_SIZE_MAX).
constexpr size_t kMaximumAttributeSize = 64 * 1024;
constexpr size_t kMaximumNameLength = 255;
constexpr const char* kUserNamespace = "user.";
// Bits the kernel adds to the flags of every open (O_LARGEFILE as the kernel spells it, which
// user space on 64-bit systems defines as 0) and of opens for execution (FMODE_EXEC).
#if defined(__aarch64__) || defined(__arm__)
constexpr int kKernelLargeFileFlag = 0400000;
#else
constexpr int kKernelLargeFileFlag = 0100000;
#endif
constexpr int kKernelExecFlag = 0x20;
constexpr int kKernelOwnFlags = kKernelLargeFileFlag | kKernelExecFlag;

}  // namespace

// State of one mount. The loop thread holds it until the loop has ended and the library state
// is freed; the owning UserFileSystem only drops its reference.
struct UserFileSystem::Session {
    std::shared_ptr<UserFileSystemDelegate> delegate;
    Options options;
    DidMountHandler didMount;
    DidUnmountHandler didUnmount;
    std::string mountPath;
    pid_t mainThreadID = 0;
    struct fuse* fuse = nullptr;  // written before the loop starts, freed by the loop thread
    std::atomic<bool> mounted{false};
    ProcessIdentityCache callers;

    // Names the kernel holds as missing (a lookup answered ENOENT), by the delegate's form of the
    // path, each with the kernel's own path; dropped from the kernel when their folder or they
    // themselves are invalidated. Guarded by missingMutex, which is never held across a call.
    struct MissingName {
        std::string kernelPath;
        std::chrono::steady_clock::time_point answeredAt;
    };
    std::mutex missingMutex;
    std::unordered_map<std::string, MissingName> missingNames;
    // Counts the invalidations asked for. A lookup that found a name missing and sees it moved
    // meanwhile may have answered from the state before the change, after that change's
    // invalidation looked for its note: the name is dropped again once the kernel holds it.
    std::atomic<std::uint64_t> invalidationsAsked{0};

    // Invalidation worker. `invalidationQueueMutex` guards the queue and the stop flag;
    // `invalidationFuseMutex` guards `invalidationFuse` and is held across the kernel call, so
    // the loop thread, which clears the pointer under it before freeing the library state,
    // never frees it under a running invalidation. The two are never held together.
    std::mutex invalidationQueueMutex;
    std::condition_variable invalidationCondition;
    std::deque<std::string> invalidationQueue;
    std::unordered_set<std::string> invalidationQueued;  // the paths in the queue, each once
    bool invalidationAccepting = false;  // from the mount until the loop ends
    std::mutex invalidationFuseMutex;
    struct fuse* invalidationFuse = nullptr;
    std::thread invalidationThread;

    mutable std::mutex finishedMutex;
    mutable std::condition_variable finishedCondition;
    bool finished = false;

    std::string anonymized(const std::string& text) const
    {
        return options.anonymize ? options.anonymize(text) : text;
    }

    std::string delegatePath(const std::string& kernelPath) const
    {
        return options.normalize ? options.normalize(kernelPath) : kernelPath;
    }

    void noteMissing(const char* kernelPath, std::uint64_t invalidationsBefore);
    void queueInvalidations(const std::vector<std::string>& paths);
    // The kernel paths of missing names at `path` or directly inside it, no longer noted.
    std::vector<std::string> takeMissingAt(const std::string& path);
    void dropMissing(const std::string& kernelPath);
    // A name the kernel made itself (a create, a folder, a rename's target) is no longer one it
    // holds as missing: its note goes, so that no later change there drops the kernel's new entry.
    void madeByKernel(const char* kernelPath);
    void runInvalidations();
    void stopInvalidations();
    void runLoop();

    // The loop: leader and followers. One thread at a time (the leader) reads the kernel's next
    // request and serves it, so requests are served in the order the kernel sent them, as by
    // one thread: a file's release before the removal its writer asks for next, which the
    // library would otherwise take for a removal of an open file. A call about to wait (for the
    // network) steps aside: the next follower leads on, and the waiting call answers when it
    // can. Guarded by loopMutex.
    std::mutex loopMutex;
    std::condition_variable loopCondition;
    bool leaderBusy = false;  // a thread reads or serves a request in turn
    bool loopEnded = false;
    int loopThreads = 0;  // the threads of the loop, the leader's and the waiting calls' among them
    int followers = 0;    // those waiting for their turn to lead
    void serveInTurn(bool first);
    void stepAside();
};

namespace {
// The session whose lead this thread holds, if any.
thread_local UserFileSystem::Session* leading = nullptr;
}  // namespace

namespace {

// The request being served on this thread of the loop, for the caller queries.
struct CallContext {
    UserFileSystem::Session* session = nullptr;
    pid_t threadID = 0;
};
thread_local CallContext* currentCall = nullptr;

class CallScope {
public:
    CallScope()
    {
        fuse_context* context = fuse_get_context();
        call_.session = static_cast<UserFileSystem::Session*>(context->private_data);
        call_.threadID = context->pid;
        currentCall = &call_;
    }
    ~CallScope() { currentCall = nullptr; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    UserFileSystem::Session& session() { return *call_.session; }
    UserFileSystemDelegate& delegate() { return *call_.session->delegate; }

private:
    CallContext call_;
};

// The negative errno for the kernel: the delegate's POSIX code, or the operation's own code
// when the delegate answered without one.
int failure(const Error& error, int codeWithoutError)
{
    if (error.domain.empty())
        return -codeWithoutError;
    if (error.domain == kPOSIXErrorDomain && error.code > 0 && error.code < 4096)
        return -static_cast<int>(error.code);
    QV_LOG_ERROR(kLog, "Drive call failed with a non-POSIX error: {}", error.description());
    return -EIO;
}

timespec toTimespec(FileAttributes::Date date)
{
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
    timespec value{};
    value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
    value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    if (value.tv_nsec < 0) {
        value.tv_nsec += 1'000'000'000;
        value.tv_sec -= 1;
    }
    return value;
}

FileAttributes::Date toDate(const timespec& value)
{
    return FileAttributes::Date(std::chrono::duration_cast<FileAttributes::Date::duration>(
        std::chrono::seconds(value.tv_sec) + std::chrono::nanoseconds(value.tv_nsec)));
}

void fillStat(const FileAttributes& attributes, struct stat* status)
{
    std::memset(status, 0, sizeof *status);
    bool directory = attributes.type == FileType::Directory;
    // The delegate's permissions when it gives them (a read-only conflict copy), else the drive's own.
    const mode_t permissions = attributes.posixPermissions ? (*attributes.posixPermissions & 07777) : (directory ? 0700 : 0600);
    status->st_mode = (directory ? S_IFDIR : S_IFREG) | permissions;
    status->st_nlink = directory ? 2 : 1;
    // Asked once: every answer carries them.
    static const uid_t owner = getuid();
    static const gid_t group = getgid();
    status->st_uid = owner;
    status->st_gid = group;
    int64_t size = std::max<int64_t>(0, attributes.size.value_or(0));
    status->st_size = size;
    status->st_blocks = (size + 511) / 512;
    status->st_blksize = 4096;
    auto date = attributes.modificationDate.value_or(attributes.creationDate.value_or(FileAttributes::Date{}));
    status->st_mtim = status->st_atim = status->st_ctim = toTimespec(date);
}

// A name the kernel can list: anything else fails the whole listing or points elsewhere.
bool isListableName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.size() <= kMaximumNameLength &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Copies an extended-attribute answer by the size rules of getxattr(2) and listxattr(2).
int answerAttributeBuffer(const std::string& value, char* buffer, size_t size)
{
    if (value.size() > kMaximumAttributeSize)
        return -E2BIG;
    if (size == 0)
        return static_cast<int>(value.size());
    if (size < value.size())
        return -ERANGE;
    std::memcpy(buffer, value.data(), value.size());
    return static_cast<int>(value.size());
}

std::string pathOrEmpty(const char* path)
{
    return path ? std::string(path) : std::string();
}

// --- operations: thin, the delegate holds the logic ---

int opGetattr(const char* path, struct stat* status, fuse_file_info* file)
{
    CallScope call;
    Error error;
    UserFileSystemHandle handle = file ? file->fh : 0;
    const std::uint64_t invalidationsBefore = call.session().invalidationsAsked.load();
    auto attributes = call.delegate().attributesOfItemAtPath(pathOrEmpty(path), file ? &handle : nullptr, &error);
    if (!attributes) {
        const int code = failure(error, ENOENT);
        // The kernel keeps a lookup's "no such name": noted, so that a change there drops it.
        if (code == -ENOENT && !file && path)
            call.session().noteMissing(path, invalidationsBefore);
        return code;
    }
    fillStat(*attributes, status);
    return 0;
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags)
{
    CallScope call;
    Error error;
    auto names = call.delegate().contentsOfDirectoryAtPath(path, &error);
    if (!names)
        return failure(error, ENOENT);
    auto noFlags = static_cast<fuse_fill_dir_flags>(0);
    if (filler(buffer, ".", nullptr, 0, noFlags) != 0 || filler(buffer, "..", nullptr, 0, noFlags) != 0)
        return -ENOMEM;
    for (const auto& name : *names) {
        if (!isListableName(name)) {
            QV_LOG_WARN(kLog, "Skipping unlistable name \"{}\" in {}", call.session().anonymized(name),
                        call.session().anonymized(path));
            continue;
        }
        if (filler(buffer, name.c_str(), nullptr, 0, noFlags) != 0)
            return -ENOMEM;
    }
    return 0;
}

int opMkdir(const char* path, mode_t mode)
{
    CallScope call;
    Error error;
    FileAttributes attributes;
    attributes.posixPermissions = mode & 07777;
    if (!call.delegate().createDirectoryAtPath(path, attributes, &error))
        return failure(error, EEXIST);
    call.session().madeByKernel(path);
    return 0;
}

int opRmdir(const char* path)
{
    CallScope call;
    Error error;
    if (!call.delegate().removeDirectoryAtPath(path, &error))
        return failure(error, EPERM);
    return 0;
}

int opUnlink(const char* path)
{
    CallScope call;
    Error error;
    if (!call.delegate().removeItemAtPath(path, &error))
        return failure(error, EPERM);
    return 0;
}

int opRename(const char* source, const char* destination, unsigned int flags)
{
    CallScope call;
    // An exchange cannot be expressed as a move; whiteouts belong to overlay file systems.
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE))
        return -EINVAL;
    Error error;
    auto mode = (flags & RENAME_NOREPLACE) ? ReplaceMode::NoReplace : ReplaceMode::Replace;
    if (!call.delegate().moveItemAtPath(source, destination, mode, &error))
        return failure(error, EPERM);
    call.session().madeByKernel(destination);
    return 0;
}

int setAttributesCall(CallScope& call, const char* path, const FileAttributes& attributes, fuse_file_info* file)
{
    Error error;
    UserFileSystemHandle handle = file ? file->fh : 0;
    if (!call.delegate().setAttributes(attributes, pathOrEmpty(path), file ? &handle : nullptr, &error))
        return failure(error, EPERM);
    return 0;
}

int opChmod(const char* path, mode_t mode, fuse_file_info* file)
{
    CallScope call;
    FileAttributes attributes;
    attributes.posixPermissions = mode & 07777;
    return setAttributesCall(call, path, attributes, file);
}

int opChown(const char* path, uid_t owner, gid_t group, fuse_file_info* file)
{
    CallScope call;
    FileAttributes attributes;
    if (owner != static_cast<uid_t>(-1))
        attributes.ownerAccountID = owner;
    if (group != static_cast<gid_t>(-1))
        attributes.groupOwnerAccountID = group;
    if (attributes.empty())
        return 0;
    return setAttributesCall(call, path, attributes, file);
}

int opTruncate(const char* path, off_t size, fuse_file_info* file)
{
    CallScope call;
    FileAttributes attributes;
    attributes.size = size;
    return setAttributesCall(call, path, attributes, file);
}

int opUtimens(const char* path, const timespec times[2], fuse_file_info* file)
{
    CallScope call;
    // Only the modification date exists on the drive; an access-time change alone is kept by
    // nobody and succeeds.
    FileAttributes attributes;
    if (times == nullptr || times[1].tv_nsec == UTIME_NOW)
        attributes.modificationDate = std::chrono::system_clock::now();
    else if (times[1].tv_nsec != UTIME_OMIT)
        attributes.modificationDate = toDate(times[1]);
    if (attributes.empty())
        return 0;
    return setAttributesCall(call, path, attributes, file);
}

int opCreate(const char* path, mode_t mode, fuse_file_info* file)
{
    CallScope call;
    Error error;
    FileAttributes attributes;
    attributes.posixPermissions = mode & 07777;
    UserFileSystemHandle handle = 0;
    if (!call.delegate().createFileAtPath(path, attributes, file->flags, &handle, &error))
        return failure(error, EPERM);
    file->fh = handle;
    call.session().madeByKernel(path);
    return 0;
}

int opOpen(const char* path, fuse_file_info* file)
{
    CallScope call;
    Error error;
    UserFileSystemHandle handle = 0;
    int mode = file->flags & ~kKernelOwnFlags;
    if (!call.delegate().openFileAtPath(path, mode, &handle, &error))
        return failure(error, EACCES);
    file->fh = handle;
    return 0;
}

int opRead(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file)
{
    CallScope call;
    Error error;
    int64_t count = call.delegate().readFileAtPath(pathOrEmpty(path), file->fh, buffer, size, offset, &error);
    if (count < 0)
        return failure(error, EIO);
    return static_cast<int>(count);
}

int opWrite(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* file)
{
    CallScope call;
    Error error;
    int64_t count = call.delegate().writeFileAtPath(pathOrEmpty(path), file->fh, buffer, size, offset, &error);
    if (count < 0)
        return failure(error, EBADF);
    return static_cast<int>(count);
}

int opFlush(const char* path, fuse_file_info* file)
{
    CallScope call;
    Error error;
    if (!call.delegate().flushFileAtPath(pathOrEmpty(path), file->fh, &error))
        return failure(error, EIO);
    return 0;
}

int opRelease(const char* path, fuse_file_info* file)
{
    CallScope call;
    call.delegate().releaseFileAtPath(pathOrEmpty(path), file->fh);
    return 0;
}

// Without this handler libfuse answers ENOSYS, which the kernel takes as a success of every
// later fsync: the data would never be flushed nor a failure to flush reported.
int opFsync(const char* path, int dataOnly, fuse_file_info* file)
{
    CallScope call;
    Error error;
    if (!call.delegate().synchronizeFileAtPath(pathOrEmpty(path), file->fh, dataOnly != 0, &error))
        return failure(error, EIO);
    return 0;
}

int opStatfs(const char* path, struct statvfs* status)
{
    CallScope call;
    Error error;
    auto attributes = call.delegate().attributesOfFileSystemForPath(pathOrEmpty(path), &error);
    if (!attributes)
        return failure(error, EIO);
    constexpr unsigned long kBlockSize = 4096;
    std::memset(status, 0, sizeof *status);
    status->f_bsize = kBlockSize;
    status->f_frsize = kBlockSize;
    status->f_blocks = static_cast<fsblkcnt_t>(std::max<int64_t>(0, attributes->size) / kBlockSize);
    status->f_bfree = static_cast<fsblkcnt_t>(std::max<int64_t>(0, attributes->freeSize) / kBlockSize);
    status->f_bavail = status->f_bfree;
    status->f_namemax = kMaximumNameLength;
    return 0;
}

int opFallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* file)
{
    CallScope call;
    Error error;
    if (!call.delegate().preallocateFileAtPath(pathOrEmpty(path), file ? file->fh : 0, mode, offset, length, &error))
        return failure(error, EOPNOTSUPP);
    return 0;
}

// The drive holds documents and folders only: a symbolic or hard link has nothing on the
// service to stand for. EPERM is what file systems without links answer (vfat, for one).
int opSymlink(const char* target, const char* path)
{
    CallScope call;
    QV_LOG_WARN(kLog, "Refused to make the symbolic link {} to {}: the drive holds no links",
                call.session().anonymized(pathOrEmpty(path)), call.session().anonymized(pathOrEmpty(target)));
    return -EPERM;
}

int opLink(const char* existing, const char* path)
{
    CallScope call;
    QV_LOG_WARN(kLog, "Refused to make the hard link {} to {}: the drive holds no links",
                call.session().anonymized(pathOrEmpty(path)), call.session().anonymized(pathOrEmpty(existing)));
    return -EPERM;
}

bool isUserNamespaceAlias(const UserFileSystem::Options& options, const std::string& name, std::string* bareName)
{
    if (!name.starts_with(kUserNamespace))
        return false;
    std::string bare = name.substr(std::strlen(kUserNamespace));
    if (std::find(options.userNamespaceAliases.begin(), options.userNamespaceAliases.end(), bare) ==
        options.userNamespaceAliases.end())
        return false;
    *bareName = std::move(bare);
    return true;
}

int opGetxattr(const char* path, const char* name, char* buffer, size_t size)
{
    CallScope call;
    Error error;
    std::string attributeName = name;
    std::optional<std::string> value;
    // "user.<name>" of a computed attribute is answered as the bare name; when that has no
    // value the client's own value under the full name is asked for.
    if (std::string bareName; isUserNamespaceAlias(call.session().options, attributeName, &bareName)) {
        value = call.delegate().valueOfExtendedAttribute(bareName, path, 0, &error);
        if (!value && error.domain.empty())
            value = call.delegate().valueOfExtendedAttribute(attributeName, path, 0, &error);
    } else {
        value = call.delegate().valueOfExtendedAttribute(attributeName, path, 0, &error);
    }
    if (!value)
        return failure(error, ENODATA);
    return answerAttributeBuffer(*value, buffer, size);
}

int opListxattr(const char* path, char* buffer, size_t size)
{
    CallScope call;
    Error error;
    auto names = call.delegate().extendedAttributesOfItemAtPath(path, &error);
    if (!names)
        return error.domain.empty() ? 0 : failure(error, ENODATA);
    std::string list;
    for (const auto& name : *names) {
        if (name.empty() || name.find('\0') != std::string::npos)
            continue;
        list.append(name);
        list.push_back('\0');
    }
    return answerAttributeBuffer(list, buffer, size);
}

int opSetxattr(const char* path, const char* name, const char* value, size_t size, int flags)
{
    CallScope call;
    Error error;
    if (!call.delegate().setExtendedAttribute(name, path, std::string(value, size), 0, flags, &error))
        return failure(error, ENOTSUP);
    return 0;
}

int opRemovexattr(const char* path, const char* name)
{
    CallScope call;
    Error error;
    if (!call.delegate().removeExtendedAttribute(name, path, &error))
        return failure(error, ENODATA);
    return 0;
}

void* opInit(fuse_conn_info* connection, fuse_config* config)
{
    auto* session = static_cast<UserFileSystem::Session*>(fuse_get_context()->private_data);
    // Every write must reach the delegate when it happens: pending sizes and the drive's
    // activity stamp are kept there.
    connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    config->use_ino = 0;
    config->hard_remove = 0;
    config->nullpath_ok = 0;
    config->direct_io = 0;
    config->kernel_cache = 0;
    config->auto_cache = 1;
    config->entry_timeout = kDriveEntryTimeoutSeconds;
    config->attr_timeout = kDriveAttributeTimeoutSeconds;
    config->negative_timeout = kDriveNegativeTimeoutSeconds;
    session->mounted = true;
    QV_LOG_INFO(kLog, "Drive connected at {}", session->anonymized(session->mountPath));
    if (session->didMount)
        session->didMount(session->mountPath);
    return session;
}

fuse_operations makeOperations()
{
    fuse_operations operations{};
    operations.getattr = opGetattr;
    operations.mkdir = opMkdir;
    operations.unlink = opUnlink;
    operations.rmdir = opRmdir;
    operations.rename = opRename;
    operations.chmod = opChmod;
    operations.chown = opChown;
    operations.truncate = opTruncate;
    operations.open = opOpen;
    operations.read = opRead;
    operations.write = opWrite;
    operations.statfs = opStatfs;
    operations.flush = opFlush;
    operations.release = opRelease;
    operations.fsync = opFsync;
    operations.setxattr = opSetxattr;
    operations.getxattr = opGetxattr;
    operations.listxattr = opListxattr;
    operations.removexattr = opRemovexattr;
    operations.readdir = opReaddir;
    operations.init = opInit;
    operations.create = opCreate;
    operations.utimens = opUtimens;
    operations.fallocate = opFallocate;
    operations.symlink = opSymlink;
    operations.link = opLink;
    return operations;
}

void logFromLibrary(fuse_log_level level, const char* format, va_list arguments)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string message(text);
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    if (level <= FUSE_LOG_ERR)
        QV_LOG_ERROR(kLog, "libfuse: {}", message);
    else if (level <= FUSE_LOG_NOTICE)
        QV_LOG_INFO(kLog, "libfuse: {}", message);
    else
        QV_LOG_DEBUG(kLog, "libfuse: {}", message);
}

// Option values end at a comma; the library unescapes backslashes.
std::string escapeOptionValue(const std::string& value)
{
    std::string escaped;
    for (char character : value) {
        if (character == ',' || character == '\\')
            escaped.push_back('\\');
        escaped.push_back(character);
    }
    return escaped;
}

std::string lastPathComponent(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    return trimmed.substr(trimmed.find_last_of('/') + 1);
}

// Runs a program by argv (never through a shell) and waits for it.
bool runProgram(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    int result = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
    if (result != 0) {
        QV_LOG_ERROR(kLog, "Could not start {}: {}", arguments[0], std::strerror(result));
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return errno == ECHILD;  // reaped by someone else: its result is unknown, assume done
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a space).
std::string unescapeMountInfo(const std::string& text)
{
    std::string result;
    for (size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\\' && index + 3 < text.size()) {
            auto digits = text.substr(index + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                result.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                index += 3;
                continue;
            }
        }
        result.push_back(text[index]);
    }
    return result;
}

// The FUSE connection number of the top mount at a folder (its device minor), from the mount
// table, so that finding it never touches the mounted tree itself.
std::optional<std::string> connectionOfMount(const std::string& mountPath)
{
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    std::optional<std::string> connection;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string mountID, parentID, device, root, mountPoint;
        if (!(fields >> mountID >> parentID >> device >> root >> mountPoint))
            continue;
        if (unescapeMountInfo(mountPoint) != mountPath || !device.starts_with("0:"))
            continue;
        if (line.find(" - fuse") == std::string::npos)
            continue;
        connection = device.substr(2);
    }
    return connection;
}

}  // namespace

// --- session ---

void UserFileSystem::Session::noteMissing(const char* kernelPath, std::uint64_t invalidationsBefore)
{
    // Many probes of names in a few folders: the notes stay small, and once past the bound the
    // lapsed ones go (the kernel has dropped those itself).
    constexpr std::size_t kSweepAbove = 4096;
    const auto now = std::chrono::steady_clock::now();
    std::string key = delegatePath(kernelPath);
    {
        std::lock_guard lock(missingMutex);
        if (missingNames.size() > kSweepAbove)
            std::erase_if(missingNames, [&](const auto& entry) {
                return now - entry.second.answeredAt > std::chrono::seconds(kDriveNegativeTimeoutSeconds);
            });
        missingNames[key] = MissingName{kernelPath, now};
    }
    // Read after the note: an invalidation asked before this read either found the note or is
    // seen here. Its turn comes after this answer reached the kernel, which holds the folder
    // until then.
    if (invalidationsAsked.load() != invalidationsBefore)
        queueInvalidations({key});
}

void UserFileSystem::Session::queueInvalidations(const std::vector<std::string>& paths)
{
    ++invalidationsAsked;
    {
        std::lock_guard lock(invalidationQueueMutex);
        if (!invalidationAccepting)
            return;
        // A path already waiting is invalidated once: its turn comes after every change so far.
        for (const auto& path : paths)
            if (invalidationQueued.insert(path).second)
                invalidationQueue.push_back(path);
    }
    invalidationCondition.notify_one();
}

void UserFileSystem::Session::madeByKernel(const char* kernelPath)
{
    if (!kernelPath)
        return;
    std::string key = delegatePath(kernelPath);
    std::lock_guard lock(missingMutex);
    missingNames.erase(key);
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
    // The library numbers nodes itself and shows the number as the inode number; the folder is
    // asked by its path, as any program would, outside the library's lock. The root is 1.
    fuse_ino_t parentNode = FUSE_ROOT_ID;
    if (parent != "/") {
        struct stat status {};
        if (::stat((mountPath + parent).c_str(), &status) != 0)
            return;  // the folder went too: nothing in it is held any more
        parentNode = status.st_ino;
    }
    std::lock_guard lock(invalidationFuseMutex);
    if (!invalidationFuse)
        return;
    int result = fuse_lowlevel_notify_inval_entry(fuse_get_session(invalidationFuse), parentNode, name.c_str(), name.size());
    if (result != 0 && result != -ENOENT)
        QV_LOG_DEBUG(kLog, "Dropping the missing name {} answered {}", anonymized(kernelPath), std::strerror(-result));
}

void UserFileSystem::Session::runInvalidations()
{
    for (;;) {
        std::string path;
        {
            std::unique_lock lock(invalidationQueueMutex);
            invalidationCondition.wait(lock, [&] { return !invalidationAccepting || !invalidationQueue.empty(); });
            if (!invalidationAccepting)
                return;
            path = std::move(invalidationQueue.front());
            invalidationQueue.pop_front();
            invalidationQueued.erase(path);
        }
        {
            std::lock_guard lock(invalidationFuseMutex);
            if (!invalidationFuse)
                return;
            int result = fuse_invalidate_path(invalidationFuse, path.c_str());
            // ENOENT: the kernel has nothing cached for the path, which is what was wanted.
            if (result != 0 && result != -ENOENT)
                QV_LOG_DEBUG(kLog, "Invalidating {} answered {}", anonymized(path), std::strerror(-result));
        }
        // A folder that changed may now hold a name the kernel keeps as missing.
        for (const auto& missing : takeMissingAt(path))
            dropMissing(missing);
    }
}

void UserFileSystem::Session::stopInvalidations()
{
    {
        std::lock_guard lock(invalidationFuseMutex);
        invalidationFuse = nullptr;
    }
    {
        std::lock_guard lock(invalidationQueueMutex);
        invalidationAccepting = false;
        invalidationQueue.clear();
        invalidationQueued.clear();
    }
    invalidationCondition.notify_all();
    if (invalidationThread.joinable())
        invalidationThread.join();
}

void UserFileSystem::Session::stepAside()
{
    if (leading != this)
        return;
    leading = nullptr;
    bool spawn = false;
    {
        std::lock_guard lock(loopMutex);
        leaderBusy = false;
        // Someone must lead on while this call waits: a new thread when none waits for a turn.
        if (followers == 0 && !loopEnded && loopThreads < static_cast<int>(kDriveLoopMaxThreads)) {
            ++loopThreads;
            spawn = true;
        }
    }
    loopCondition.notify_all();
    if (spawn)
        std::thread([this] { serveInTurn(false); }).detach();
}

void UserFileSystem::Session::serveInTurn(bool first)
{
    struct fuse_session* library = fuse_get_session(fuse);
    fuse_buf buffer{};
    for (;;) {
        // The leader keeps the lead from one request to the next: only a call that steps aside
        // gives it up, so a burst of calls that do not wait wakes no other thread.
        if (leading != this) {
            std::unique_lock lock(loopMutex);
            // Threads that stepped aside come back as followers; beyond the few kept, they end.
            if (!first && followers >= static_cast<int>(kDriveLoopIdleThreads))
                break;
            ++followers;
            loopCondition.wait(lock, [&] { return !leaderBusy || loopEnded; });
            --followers;
            if (loopEnded)
                break;
            leaderBusy = true;
            leading = this;
        }
        const int received = fuse_session_receive_buf(library, &buffer);
        if (received == -EINTR || received == -EAGAIN)
            continue;
        if (received <= 0 || fuse_session_exited(library)) {
            if (received < 0 && received != -ENODEV)
                QV_LOG_WARN(kLog, "Reading the drive's requests failed: {}", std::strerror(-received));
            fuse_session_exit(library);
            leading = nullptr;
            {
                std::lock_guard lock(loopMutex);
                loopEnded = true;
                leaderBusy = false;
            }
            loopCondition.notify_all();
            break;
        }
        fuse_session_process_buf(library, &buffer);
    }
    std::free(buffer.mem);
    {
        std::lock_guard lock(loopMutex);
        --loopThreads;
    }
    loopCondition.notify_all();
}

void UserFileSystem::Session::runLoop()
{
    {
        std::lock_guard lock(loopMutex);
        ++loopThreads;
    }
    serveInTurn(true);
    // Calls still waiting answer (or fail, the connection gone) before the library state goes.
    {
        std::unique_lock lock(loopMutex);
        loopCondition.wait(lock, [&] { return loopThreads == 0; });
    }
    QV_LOG_INFO(kLog, "Drive loop ended for {}", anonymized(mountPath));
    // Harmless when the kernel has already detached the mount.
    fuse_unmount(fuse);
    stopInvalidations();
    fuse_destroy(fuse);
    fuse = nullptr;
    mounted = false;
    if (didUnmount)
        didUnmount();
    {
        std::lock_guard lock(finishedMutex);
        finished = true;
    }
    finishedCondition.notify_all();
}

// --- UserFileSystem ---

UserFileSystem::UserFileSystem(std::shared_ptr<UserFileSystemDelegate> delegate, Options options)
    : session_(std::make_shared<Session>())
{
    session_->delegate = std::move(delegate);
    session_->mainThreadID = options.mainThreadID > 0 ? options.mainThreadID : getpid();
    session_->options = std::move(options);
}

UserFileSystem::~UserFileSystem() = default;

void UserFileSystem::setDidMountHandler(DidMountHandler handler)
{
    session_->didMount = std::move(handler);
}

void UserFileSystem::setDidUnmountHandler(DidUnmountHandler handler)
{
    session_->didUnmount = std::move(handler);
}

bool UserFileSystem::mount(const std::string& mountPath)
{
    Session& session = *session_;
    bool used = false;
    {
        std::lock_guard lock(session.finishedMutex);
        used = session.finished;
    }
    if (session.fuse || used) {
        QV_LOG_ERROR(kLog, "A drive object mounts once; refused to mount again at {}", session.anonymized(mountPath));
        return false;
    }
    static const bool logRouted = [] {
        fuse_set_log_func(logFromLibrary);
        return true;
    }();
    (void)logRouted;

    session.mountPath = mountPath;
    std::string options = "fsname=" + escapeOptionValue(lastPathComponent(mountPath)) +
                          ",subtype=quorvia,auto_cache,entry_timeout=" + std::to_string(kDriveEntryTimeoutSeconds) +
                          ",attr_timeout=" + std::to_string(kDriveAttributeTimeoutSeconds) +
                          ",negative_timeout=" + std::to_string(kDriveNegativeTimeoutSeconds);
    std::vector<std::string> arguments{"quorvia", "-o", options};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    static const fuse_operations operations = makeOperations();

    struct fuse* fuse = fuse_new(&args, &operations, sizeof operations, &session);
    fuse_opt_free_args(&args);
    if (!fuse) {
        QV_LOG_ERROR(kLog, "Could not create the drive for {}", session.anonymized(mountPath));
        return false;
    }
    if (fuse_mount(fuse, mountPath.c_str()) != 0) {
        QV_LOG_ERROR(kLog, "Could not mount the drive at {}", session.anonymized(mountPath));
        fuse_destroy(fuse);
        return false;
    }
    session.fuse = fuse;
    session.invalidationFuse = fuse;
    {
        std::lock_guard lock(session.invalidationQueueMutex);
        session.invalidationAccepting = true;
    }
    Session* raw = &session;
    session.invalidationThread = std::thread([raw] { raw->runInvalidations(); });
    // The loop owns a reference until it has freed the library state; nobody joins it, so a
    // thread it waits for can drop the drive without waiting for the loop in turn.
    std::thread([keep = session_] { keep->runLoop(); }).detach();
    return true;
}

bool UserFileSystem::mounted() const
{
    return session_->mounted;
}

const std::string& UserFileSystem::mountPath() const
{
    return session_->mountPath;
}

void UserFileSystem::invalidatePath(const std::string& path)
{
    invalidatePaths({path});
}

void UserFileSystem::invalidatePaths(const std::vector<std::string>& paths)
{
    session_->queueInvalidations(paths);
}

void UserFileSystem::forgetMissingNames()
{
    // Counted before the notes are read, so that a lookup noting its name after this reading
    // drops it again itself.
    ++session_->invalidationsAsked;
    std::vector<std::string> paths;
    {
        std::lock_guard lock(session_->missingMutex);
        for (const auto& [path, missing] : session_->missingNames)
            paths.push_back(path);
    }
    invalidatePaths(paths);
}

bool UserFileSystem::waitUntilUnmounted(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(session_->finishedMutex);
    return session_->finishedCondition.wait_for(lock, timeout, [&] { return session_->finished; });
}

bool UserFileSystem::forceUnmount(const std::string& mountPath, UnmountMethod method)
{
    if (method == UnmountMethod::SystemCallFirst) {
        // The force flag aborts the FUSE connection, so the loop ends even while a process keeps
        // a file or its working folder on the drive; the detach frees the folder at once.
        if (umount2(mountPath.c_str(), MNT_FORCE | MNT_DETACH) == 0)
            return true;
        int error = errno;
        if (error == EINVAL || error == ENOENT) {
            QV_LOG_INFO(kLog, "Nothing mounted at {} to unmount", mountPath);
            return false;
        }
        QV_LOG_INFO(kLog, "umount2 of {} answered {}; using fusermount3", mountPath, std::strerror(error));
    }
    // The helper only detaches; a busy drive keeps its connection, so abort it through the
    // connection's control file, which belongs to the user who mounted.
    auto connection = connectionOfMount(mountPath);
    bool detached = runProgram({"fusermount3", "-uz", "--", mountPath});
    if (!detached)
        QV_LOG_ERROR(kLog, "fusermount3 could not unmount {}", mountPath);
    if (!connection)
        return detached;
    std::string control = "/sys/fs/fuse/connections/" + *connection;
    if (access(control.c_str(), F_OK) != 0) {
        QV_LOG_INFO(kLog, "No control files for drive connection {}; it ends with its last user", *connection);
        return detached;
    }
    std::ofstream abort(control + "/abort");
    abort << "1";
    abort.flush();
    if (!abort)
        QV_LOG_WARN(kLog, "Could not abort the drive connection {}", *connection);
    return detached;
}

bool UserFileSystem::isStaleMount(const std::string& folder)
{
    // Asked of the file system itself: a dead drive's kernel still answers `stat` from the
    // attributes it keeps.
    struct statvfs status {};
    if (statvfs(folder.c_str(), &status) == 0)
        return false;
    return errno == ENOTCONN || errno == ECONNABORTED;
}

bool UserFileSystem::detachStaleMount(const std::string& folder)
{
    if (!isStaleMount(folder))
        return false;
    QV_LOG_WARN(kLog, "Detaching the stale drive at {}", folder);
    return forceUnmount(folder);
}

pid_t UserFileSystem::callerThreadID()
{
    return currentCall ? currentCall->threadID : 0;
}

void UserFileSystem::stepAside()
{
    if (leading)
        leading->stepAside();
}

bool UserFileSystem::callerIsMainThread()
{
    return currentCall && currentCall->threadID == currentCall->session->mainThreadID;
}

std::optional<ProcessIdentity> UserFileSystem::callerProcess()
{
    if (!currentCall)
        return std::nullopt;
    return currentCall->session->callers.identityOfThread(currentCall->threadID);
}

bool UserFileSystem::callerIsThisProcess()
{
    auto process = callerProcess();
    return process && process->pid == getpid();
}

int UserFileSystem::dataFileOpenFlags(int mode)
{
    int dropped = O_TRUNC | O_CREAT | O_EXCL | O_NOCTTY | O_DIRECT | kKernelOwnFlags;
    return (mode & ~dropped) | O_CLOEXEC | O_NOFOLLOW;
}

int UserFileSystem::dataFileCreateFlags(int flags)
{
    return dataFileOpenFlags(flags) | O_CREAT | O_TRUNC;
}

}  // namespace quorvia
