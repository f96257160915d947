#pragma once

#include "Platform/UserFileSystemDelegate.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

// How a UserFileSystem answers and logs.
struct UserFileSystemOptions {
    // Extended-attribute names that readers also ask for as "user.<name>" (the namespace
    // that Linux tools use); such a read is answered for the bare name first.
    std::vector<std::string> userNamespaceAliases;
    // The thread whose own calls into the drive must never wait for a hop to it; the
    // process's first thread unless set.
    pid_t mainThreadID = 0;
    // Applied to names and paths in log lines.
    std::function<std::string(const std::string&)> anonymize;
    // The form of a path the delegate answers for (the kernel's own otherwise); invalidations
    // name paths in this form.
    std::function<std::string(const std::string&)> normalize;
};

// A FUSE file system mounted at a folder and answered by one delegate. The kernel is served by
// node number (UserFileSystemNodes): no lock of the library's is held across a call, so a call
// that waits holds up no other. The kernel's requests are served by a loop on threads of its own
// (never the main thread), one after the other in the order the kernel sent them, except that a
// call about to wait for the network steps aside (`UserFileSystemCall::stepAside`): the next
// request is served at once on another thread while it waits. Beyond the threads the drive
// keeps, a lookup, attributes or listing about to wait is kept, holding no thread, and served
// again from its start when a thread is free. Each request reaches the delegate as one
// `UserFileSystemCall`; the delegate is called from several threads at once and guards its own
// state.
//
// A removed item's node lives until the kernel forgets it: a program holding a removed file
// open reads it to the end, and the calls it makes on it reach the delegate with no path.
//
// The kernel keeps names a lookup found missing; an invalidation of a folder (or of the name
// itself) drops those it holds there, so a name that appears later is looked up afresh.
//
// Life cycle: `mount` mounts synchronously and starts the loop; the did-mount handler runs on
// a thread of the loop when the kernel has connected, the did-unmount handler when the loop has
// ended (an unmount from outside, `forceUnmount` or `stop`) and the library state is freed.
// Every thread of the drive is joined once: the loop's first thread joins the others when the
// loop ends, and `stop` (or dropping the object after the loop ended) joins the first. Dropping
// the object never waits for the loop: a loop still running then owns its state until it ends
// and lets its own thread go, so a thread that the loop may be waiting for can drop it safely.
//
// Answers without an error code get a fixed code per operation: a listing or an item without
// attributes ENOENT, a refused folder creation EEXIST, a refused open EACCES, a refused write
// EBADF, a refused preallocation EOPNOTSUPP, an extended attribute that has no value ENODATA,
// a refused set ENOTSUP, a refused removal ENODATA, a refused flush EIO, anything else EPERM.
class UserFileSystem {
public:
    using Options = UserFileSystemOptions;

    using DidMountHandler = std::function<void(const std::string& mountPath)>;
    using DidUnmountHandler = std::function<void()>;

    explicit UserFileSystem(std::shared_ptr<UserFileSystemDelegate> delegate, Options options = {});
    ~UserFileSystem();
    UserFileSystem(const UserFileSystem&) = delete;
    UserFileSystem& operator=(const UserFileSystem&) = delete;

    // Both run on a loop thread; set them before `mount`.
    void setDidMountHandler(DidMountHandler handler);
    void setDidUnmountHandler(DidUnmountHandler handler);

    // Mounts at an absolute folder; the volume bears the folder's name. False (logged) when
    // the mount failed: no did-mount follows. One mount per object.
    bool mount(const std::string& mountPath);
    bool mounted() const;
    const std::string& mountPath() const;

    // Makes the kernel forget the cached attributes and pages of a drive path. Queued to a
    // worker thread: the kernel may wait there for a request that waits for the main thread.
    void invalidatePath(const std::string& path);
    void invalidatePaths(const std::vector<std::string>& paths);
    // Drops every name the kernel keeps as missing (the drive forgot everything it knew).
    void forgetMissingNames();

    // For callers that may block (never the main thread while the drive is busy): true once
    // the loop has ended and the did-unmount handler has run.
    bool waitUntilUnmounted(std::chrono::milliseconds timeout) const;

    // Stops the drive: unmounts it as `forceUnmount` does unless its loop has ended already,
    // waits until the loop has ended and joins its threads; once it answers true, no code of the
    // drive runs any more. From any thread, any number of times, by several threads at once:
    // each waits for the same end, and the folder is unmounted once, so that a stop of a stopped
    // drive leaves a later drive at the same folder alone. True at once when nothing was mounted. False when the loop has not ended
    // within `timeout` (a call still waits; a later stop or the drop finishes the work), and on a
    // thread of the drive itself, where it only asks for the unmount. Never call it on the main
    // thread while a call of the drive may wait for that thread.
    bool stop(std::chrono::milliseconds timeout);

    enum class UnmountMethod { SystemCallFirst, HelperOnly };
    // Unmounts even while files or working folders on the drive are in use, aborting the
    // connection so that the loop ends. Falls back to the setuid helper when the system call
    // is not permitted. Never call it on the main thread while the drive may be busy.
    static bool forceUnmount(const std::string& mountPath, UnmountMethod method = UnmountMethod::SystemCallFirst);
    // A folder whose drive process died answers ENOTCONN (or ECONNABORTED once aborted).
    static bool isStaleMount(const std::string& folder);
    // Detaches a stale mount so the folder can be used again; false when there was none.
    static bool detachStaleMount(const std::string& folder);

    // Flags for open(2) on the local data file behind a drive file: the caller's access mode
    // and status flags, without creation and truncation (the delegate truncates itself), and
    // never following links nor leaking into children.
    static int dataFileOpenFlags(int mode);
    // The same for a file being created: leftover local data is truncated.
    static int dataFileCreateFlags(int flags);

    struct Session;

private:
    std::shared_ptr<Session> session_;
};

}  // namespace quorvia
