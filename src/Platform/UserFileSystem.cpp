#include "Platform/UserFileSystemSession.h"

#include "Platform/Log.h"

#include <fuse_log.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorvia {

namespace {

// Bits the kernel adds to the flags of every open (see UserFileSystemOperations.cpp).
#if defined(__aarch64__) || defined(__arm__)
constexpr int kKernelOwnFlags = 0400000 | 0x20;
#else
constexpr int kKernelOwnFlags = 0100000 | 0x20;
#endif

void logFromLibrary(fuse_log_level level, const char* format, va_list arguments)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string message(text);
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    if (level <= FUSE_LOG_ERR)
        QV_LOG_ERROR(kLogContextVFS, "libfuse: {}", message);
    else if (level <= FUSE_LOG_NOTICE)
        QV_LOG_INFO(kLogContextVFS, "libfuse: {}", message);
    else
        QV_LOG_DEBUG(kLogContextVFS, "libfuse: {}", message);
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
        QV_LOG_ERROR(kLogContextVFS, "Could not start {}: {}", arguments[0], std::strerror(result));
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

// --- UserFileSystem ---

UserFileSystem::UserFileSystem(std::shared_ptr<UserFileSystemDelegate> delegate, Options options)
    : session_(std::make_shared<Session>())
{
    session_->delegate = std::move(delegate);
    session_->mainThreadID = options.mainThreadID > 0 ? options.mainThreadID : getpid();
    session_->options = std::move(options);
}

UserFileSystem::~UserFileSystem()
{
    Session& session = *session_;
    {
        std::lock_guard lock(session.finishedMutex);
        if (!session.finished && session.loopThread.joinable()) {
            // The loop may be waiting for this very thread: it ends on its own.
            session.abandoned = true;
            return;
        }
    }
    if (!session.loopThread.joinable())
        return;
    // Dropped by its own did-unmount handler, the thread can only let itself go; anywhere else
    // the loop has ended and its thread is returning.
    if (session.loopThread.get_id() == std::this_thread::get_id())
        session.loopThread.detach();
    else
        session.loopThread.join();
}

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
        QV_LOG_ERROR(kLogContextVFS, "A drive object mounts once; refused to mount again at {}", session.anonymized(mountPath));
        return false;
    }
    static const bool logRouted = [] {
        fuse_set_log_func(logFromLibrary);
        return true;
    }();
    (void)logRouted;

    session.mountPath = mountPath;
    // The kernel's cache times are given with each answer (DriveKernelCache.h).
    std::string options = "fsname=" + escapeOptionValue(lastPathComponent(mountPath)) + ",subtype=quorvia";
    std::vector<std::string> arguments{"quorvia", "-o", options};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_lowlevel_ops& operations = userFileSystemOperations();
    struct fuse_session* fuse = fuse_session_new(&args, &operations, sizeof operations, &session);
    fuse_opt_free_args(&args);
    if (!fuse) {
        QV_LOG_ERROR(kLogContextVFS, "Could not create the drive for {}", session.anonymized(mountPath));
        return false;
    }
    if (fuse_session_mount(fuse, mountPath.c_str()) != 0) {
        QV_LOG_ERROR(kLogContextVFS, "Could not mount the drive at {}", session.anonymized(mountPath));
        fuse_session_destroy(fuse);
        return false;
    }
    session.fuse = fuse;
    if (!session.startInvalidations() || !session.startLoop()) {
        session.stopInvalidations();
        fuse_session_unmount(fuse);
        fuse_session_destroy(fuse);
        session.fuse = nullptr;
        std::lock_guard lock(session.finishedMutex);
        session.finished = true;
        return false;
    }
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
    session_->forgetMissingNames();
}

bool UserFileSystem::waitUntilUnmounted(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(session_->finishedMutex);
    return session_->finishedCondition.wait_for(lock, timeout, [&] { return session_->finished; });
}

bool UserFileSystem::stop(std::chrono::milliseconds timeout)
{
    Session& session = *session_;
    {
        std::lock_guard stopping(session.stopMutex);
        if (!session.loopThread.joinable())
            return !session.onLoopThread();  // never mounted, or stopped and joined already
        bool loopEnded = false;
        {
            std::lock_guard lock(session.loopMutex);
            loopEnded = session.loopEnded;
        }
        // Asked once: a second unmount of the folder could meet a later drive mounted there.
        if (!session.unmountAsked && !loopEnded) {
            session.unmountAsked = true;
            forceUnmount(session.mountPath);
        }
    }
    if (session.onLoopThread())
        return false;  // the loop would wait for this very call
    if (!waitUntilUnmounted(timeout))
        return false;
    std::lock_guard stopping(session.stopMutex);
    if (session.loopThread.joinable())
        session.loopThread.join();
    return true;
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
            QV_LOG_INFO(kLogContextVFS, "Nothing mounted at {} to unmount", mountPath);
            return false;
        }
        QV_LOG_INFO(kLogContextVFS, "umount2 of {} answered {}; using fusermount3", mountPath, std::strerror(error));
    }
    // The helper only detaches; a busy drive keeps its connection, so abort it through the
    // connection's control file, which belongs to the user who mounted.
    auto connection = connectionOfMount(mountPath);
    bool detached = runProgram({"fusermount3", "-uz", "--", mountPath});
    if (!detached)
        QV_LOG_ERROR(kLogContextVFS, "fusermount3 could not unmount {}", mountPath);
    if (!connection)
        return detached;
    std::string control = "/sys/fs/fuse/connections/" + *connection;
    if (access(control.c_str(), F_OK) != 0) {
        QV_LOG_INFO(kLogContextVFS, "No control files for drive connection {}; it ends with its last user", *connection);
        return detached;
    }
    std::ofstream abort(control + "/abort");
    abort << "1";
    abort.flush();
    if (!abort)
        QV_LOG_WARN(kLogContextVFS, "Could not abort the drive connection {}", *connection);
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
    QV_LOG_WARN(kLogContextVFS, "Detaching the stale drive at {}", folder);
    return forceUnmount(folder);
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
