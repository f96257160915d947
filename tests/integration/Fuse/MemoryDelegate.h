/*
 * Serves a file system from a map of full paths to nodes and logs the calls it gets, so that a
 * test can drive a real mount and look at what reached it. Callbacks that touch the tree take one
 * mutex, and special path prefixes choose the refusals. Chosen calls park on a condition variable
 * until releaseHeld, while the test thread waits on the counters they raise. Lookups below "/hop/"
 * are posted to a queue that another thread has to run. The mutex is not recursive, so the helpers
 * that lock it themselves must be called before a callback takes it.
 */
#pragma once

#include "Platform/UserFileSystem.h"

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>

namespace quorvia::test {

// A stand-in for the main queue: the test thread runs what the drive's thread hands it.
class MainQueueStandIn {
public:
    // Only queues the block; it runs later, on the thread that is inside runUntil.
    void post(std::function<void()> block)
    {
        {
            std::lock_guard lock(mutex_);
            blocks_.push_back(std::move(block));
        }
        condition_.notify_all();
    }
    // Runs posted blocks until `done` answers true.
    void runUntil(const std::function<bool()>& done)
    {
        // `done` is asked without the lock, between blocks. Blocks still queued when it answers
        // true stay for the next runUntil.
        while (!done()) {
            std::function<void()> block;
            {
                std::unique_lock lock(mutex_);
                // The 20 ms limit brings the loop back to `done`, which can turn true through
                // another thread without a block being posted.
                condition_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !blocks_.empty(); });
                if (blocks_.empty())
                    continue;
                // Taken out under the lock but run after it is released, so that a block may post
                // another one without a deadlock.
                block = std::move(blocks_.front());
                blocks_.pop_front();
            }
            block();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> blocks_;
};

// An in-memory tree behind the drive, with the answers the drive's levels give: refusals with
// and without a code, hidden names, computed extended attributes and a folder whose items need
// a hop to the main thread.
class MemoryDelegate : public UserFileSystemDelegate {
public:
    // One file or folder. It has no links to its children: the tree exists only in the path keys
    // of `nodes`, so a rename has to rewrite keys.
    struct Node {
        bool directory = false;
        std::string content;
        FileAttributes::Date modificationDate{std::chrono::seconds(1'700'000'000)};
        std::map<std::string, std::string> extendedAttributes;
    };
    // One logged call. The meaning of `flags` depends on the operation: 1 for a move that must not
    // replace, the open flags for "create" and "open", the handle for "release", and 1 for
    // "setAttributes" when a handle came with it.
    struct Call {
        std::string operation;
        std::string path;
        FileAttributes attributes;
        int flags = 0;
        bool callerIsThisProcess = false;
        // Empty when the calling process could not be determined.
        std::string callerExecutable;
    };

    MemoryDelegate()
    {
        // The root needs a node like any other folder; without it, looking up or listing "/" would
        // fail.
        nodes["/"] = Node{true, {}, {}, {}};
    }

    // Everything below is guarded by `mutex`; the test thread reads it between drive calls.
    std::mutex mutex;
    // Keys are absolute paths without a trailing slash, except the root. The listing and the move
    // both build their prefixes on that.
    std::map<std::string, Node> nodes;
    // Consulted by a move that must not replace, which treats such a name as taken.
    std::set<std::string> hiddenPaths;                       // known but not shown (pending delete)
    // These names get no node from being listed, so looking one up afterwards answers ENOENT
    // unless the path was added too.
    std::map<std::string, std::vector<std::string>> extraNames;  // listed as they are, valid or not
    std::map<std::string, std::string> computedPreviewData;  // "previewData" by path
    std::vector<Call> calls;
    std::map<std::string, int> attributeRequests;  // by path: how often the kernel asked
    // Runs (without the mutex) after a lookup found its name missing, before the answer goes.
    std::function<void(const std::string&)> afterMissing;
    // Calls below "/held/" wait until `heldReleased`; `heldCalls` counts those that came, and
    // `turnsWaited` those that found every thread of the drive waiting and wait their turn.
    std::condition_variable heldChanged;
    // Only ever rises, so a test can wait for a total without missing calls that were let go in
    // between.
    int heldCalls = 0;
    int turnsWaited = 0;
    bool heldReleased = false;
    // The listing of this folder, and the lookup of this path, wait as calls below "/held/" do.
    std::string heldListing;
    // Matched as a whole path, whereas "/held/" works as a prefix.
    std::string heldLookup;
    std::map<UserFileSystemHandle, std::string> handles;
    // Files removed while open, by handle: their holders read them until they let go.
    std::map<UserFileSystemHandle, Node> removedOpen;
    // Rises with each open or create and is not reused, so a late release cannot hit a newer
    // file's entry.
    UserFileSystemHandle nextHandle = 100;
    // Not owned. It must be set before another thread looks up a path below "/hop/", and something
    // must be running its blocks.
    MainQueueStandIn* mainQueue = nullptr;

    // Returns copies, so the test can go through them without the lock while the drive keeps
    // logging.
    std::vector<Call> callsNamed(const std::string& operation)
    {
        std::lock_guard lock(mutex);
        std::vector<Call> found;
        for (const auto& call : calls)
            if (call.operation == operation)
                found.push_back(call);
        return found;
    }

    // Puts the node straight into the map, replacing one already there. Nothing is logged, and
    // parent folders are not created, so a test adds them itself.
    void addFile(const std::string& path, std::string content)
    {
        std::lock_guard lock(mutex);
        nodes[path] = Node{false, std::move(content), FileAttributes::Date{std::chrono::seconds(1'700'000'000)}, {}};
    }
    void addFolder(const std::string& path)
    {
        std::lock_guard lock(mutex);
        nodes[path] = Node{true, {}, FileAttributes::Date{std::chrono::seconds(1'700'000'000)}, {}};
    }

    bool moveItemAtPath(const UserFileSystemCall& call, const std::string& source, const std::string& destination,
                        ReplaceMode mode,
                        Error* error) override
    {
        std::lock_guard lock(mutex);
        // Logged ahead of the checks, so refused moves show up in `calls` too.
        record(call, "move", source, {}, mode == ReplaceMode::NoReplace ? 1 : 0);
        if (!nodes.contains(source))
            return fail(error, ENOENT);
        // Only NoReplace looks at the destination; in the other modes an existing node there is
        // overwritten below.
        if (mode == ReplaceMode::NoReplace && (nodes.contains(destination) || hiddenPaths.contains(destination)))
            return fail(error, EEXIST);
        // A folder moves with everything in it.
        std::map<std::string, Node> moved;
        for (auto node = nodes.begin(); node != nodes.end();) {
            // The slash in the prefix keeps siblings out: moving "/parent" must not take
            // "/parents" along.
            if (node->first == source || node->first.starts_with(source + "/")) {
                // Keeps the part after the source. Moving "/parent" to "/moved" cuts 7 characters
                // from "/parent/waiting/known.txt" and gives "/moved/waiting/known.txt". The nodes
                // are put aside first, so that the loop does not meet keys it has just inserted.
                moved[destination + node->first.substr(source.size())] = std::move(node->second);
                node = nodes.erase(node);
            } else {
                ++node;
            }
        }
        for (auto& [path, node] : moved)
            nodes[path] = std::move(node);
        return true;
    }

    // Erases just the folder's own key and succeeds whether or not items lie below it; tests that
    // remove "/parent" with items in it expect 0.
    bool removeDirectoryAtPath(const UserFileSystemCall& call, const std::string& path, Error* error) override
    {
        std::lock_guard lock(mutex);
        record(call, "rmdir", path);
        if (path.starts_with("/archived"))
            return fail(error, EACCES);
        nodes.erase(path);
        return true;
    }

    bool removeItemAtPath(const UserFileSystemCall& call, const std::string& path, Error* error) override
    {
        std::lock_guard lock(mutex);
        record(call, "unlink", path);
        if (!nodes.contains(path))
            return fail(error, ENOENT);
        // Must come before the erase: each open handle gets its own copy of the node, from which
        // later reads are served once the path is gone.
        for (const auto& [handle, openPath] : handles)
            if (openPath == path)
                removedOpen[handle] = nodes[path];
        nodes.erase(path);
        return true;
    }

    bool createDirectoryAtPath(const UserFileSystemCall& call, const std::string& path,
                               const FileAttributes& attributes, Error*) override
    {
        std::lock_guard lock(mutex);
        record(call, "mkdir", path, attributes);
        // Leaves `error` untouched, so the answer to the caller is chosen on the drive's side.
        if (path.starts_with("/refused"))
            return false;  // no code: the file system answers EEXIST
        nodes[path] = Node{true, {}, std::chrono::system_clock::now(), {}};
        return true;
    }

    bool createFileAtPath(const UserFileSystemCall& call, const std::string& path, const FileAttributes& attributes,
                          int flags,
                          UserFileSystemHandle* userData, Error*) override
    {
        std::lock_guard lock(mutex);
        record(call, "create", path, attributes, flags);
        // Starts with empty content even if the path already had a node; `flags` is logged but not
        // acted on.
        nodes[path] = Node{false, {}, std::chrono::system_clock::now(), {}};
        *userData = nextHandle++;
        handles[*userData] = path;
        return true;
    }

    bool openFileAtPath(const UserFileSystemCall& call, const std::string& path, int mode,
                        UserFileSystemHandle* userData, Error* error) override
    {
        std::lock_guard lock(mutex);
        record(call, "open", path, {}, mode);
        if (path.starts_with("/locked"))
            return false;  // no code: EACCES
        // A missing node answers EACCES here, while the lookup answers ENOENT for the same path.
        auto node = nodes.find(path);
        if (node == nodes.end())
            return fail(error, EACCES);
        // Truncation happens as part of the open, with no separate setAttributes call in the log.
        if (mode & O_TRUNC)
            node->second.content.clear();
        *userData = nextHandle++;
        handles[*userData] = path;
        return true;
    }

    void releaseFileAtPath(const UserFileSystemCall& call, const std::string& path,
                           UserFileSystemHandle userData) override
    {
        // Ends the handle: later reads with it fail, and the content kept for a removed file is
        // freed.
        std::lock_guard lock(mutex);
        record(call, "release", path, {}, static_cast<int>(userData));
        handles.erase(userData);
        removedOpen.erase(userData);
    }

    int64_t readFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle userData,
                           char* buffer, uint64_t size,
                           int64_t offset, Error* error) override
    {
        std::lock_guard lock(mutex);
        // An unknown handle is refused before the call is logged, so such a read leaves no trace
        // in `calls`.
        if (!handles.contains(userData)) {
            fail(error, ENOMEM);
            return -1;
        }
        record(call, "read", path);
        // An empty path means the file lost its name while open, so the handle finds its content
        // instead.
        const std::string& content = path.empty() ? removedOpen[userData].content : nodes[path].content;
        // At or past the end the answer is 0 bytes, which is end of file. This also keeps the
        // subtraction below from wrapping around.
        if (offset >= static_cast<int64_t>(content.size()))
            return 0;
        // With 17 bytes of content, a read of 64 at offset 0 gives 17 bytes, and one at offset 10
        // gives 7.
        size_t count = std::min<size_t>(size, content.size() - static_cast<size_t>(offset));
        std::memcpy(buffer, content.data() + offset, count);
        return static_cast<int64_t>(count);
    }

    int64_t writeFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle,
                            const char* buffer, uint64_t size,
                            int64_t offset, Error*) override
    {
        std::lock_guard lock(mutex);
        record(call, "write", path);
        if (path.starts_with("/echo"))
            return -1;  // no code: EBADF
        std::string& content = nodes[path].content;
        // Grows first, because replace throws when the offset lies past the end. Writing 3 bytes
        // at offset 10 into 5 bytes of content resizes it to 13: bytes 5 to 9 become zero and 10
        // to 12 take the data.
        if (content.size() < static_cast<size_t>(offset) + size)
            content.resize(static_cast<size_t>(offset) + size);
        content.replace(static_cast<size_t>(offset), size, buffer, size);
        return static_cast<int64_t>(size);
    }

    // Files below "/failing" fail to flush with EIO.
    bool synchronizeFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle,
                               bool dataOnly, Error* error) override
    {
        std::lock_guard lock(mutex);
        // The two kinds of flush are logged under different names, so a test can tell which one
        // arrived.
        record(call, dataOnly ? "fdatasync" : "fsync", path);
        if (path.starts_with("/failing"))
            return fail(error, EIO);
        return true;
    }

    bool preallocateFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle, int,
                               int64_t, int64_t,
                               Error*) override
    {
        // Refuses every request without a code, but logs it so that a test can see that it came.
        std::lock_guard lock(mutex);
        record(call, "preallocate", path);
        return false;
    }

    std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const UserFileSystemCall& call,
                                                                      const std::string& path, Error* error) override
    {
        // Has to precede the lock below, since both helpers take the same mutex. A parked listing
        // reads the tree only after it is let go, so it sees changes made meanwhile.
        if (!waitIfHeld(call, isHeld(path, heldListing), error))
            return std::nullopt;
        std::lock_guard lock(mutex);
        if (!nodes.contains(path) || !nodes[path].directory)
            return std::nullopt;
        std::vector<std::string> names;
        // The root already ends in a slash; adding another would give "//", which matches no key.
        std::string prefix = path == "/" ? "/" : path + "/";
        for (const auto& [childPath, node] : nodes) {
            // Keeps direct children only. For "/parent" the prefix is 8 characters long:
            // "/parent/waiting" yields "waiting", while "/parent/waiting/known.txt" has another
            // slash after the prefix and is skipped. The size check leaves out the root itself.
            if (childPath.size() > prefix.size() && childPath.starts_with(prefix) &&
                childPath.find('/', prefix.size()) == std::string::npos)
                names.push_back(childPath.substr(prefix.size()));
        }
        for (const auto& name : extraNames[path])
            names.push_back(name);
        return names;
    }

    std::optional<FileSystemAttributes> attributesOfFileSystemForPath(const UserFileSystemCall&, const std::string&,
                                                                      Error*) override
    {
        // Fixed figures that do not follow what is written; no shared state is read, hence no
        // lock.
        return FileSystemAttributes{10737418240, 10737418240};
    }

    std::optional<FileAttributes> attributesOfItemAtPath(const UserFileSystemCall& call, const std::string& path,
                                                         const UserFileSystemHandle*,
                                                         Error* error) override
    {
        // Branches off before any lock is taken, because the block posted to the main thread needs
        // the mutex. These lookups are not counted in `attributeRequests`.
        if (path.starts_with("/hop/"))
            return attributesThroughMain(call, path, error);
        // "/held/never" waits here, but "/held" itself is answered at once, so a program can still
        // reach the folder.
        if (!waitIfHeld(call, path.starts_with("/held/") || isHeld(path, heldLookup), error))
            return std::nullopt;
        std::function<void(const std::string&)> missingHook;
        {
            std::lock_guard lock(mutex);
            ++attributeRequests[path];
            if (path.starts_with("/whoami"))
                record(call, "whoami", path);
            auto node = nodes.find(path);
            if (node != nodes.end())
                return attributesOf(node->second);
            // Copied under the lock and called after it is released, so the hook may itself call
            // addFile. Even if it adds this very path, the answer below remains ENOENT.
            missingHook = afterMissing;
        }
        if (missingHook)
            missingHook(path);
        fail(error, ENOENT);
        return std::nullopt;
    }

    bool setAttributes(const UserFileSystemCall& call, const FileAttributes& attributes, const std::string& path,
                       const UserFileSystemHandle* userData,
                       Error* error) override
    {
        std::lock_guard lock(mutex);
        // The flag tells a change made through an open handle (1) from one made by path alone (0).
        record(call, "setAttributes", path, attributes, userData ? 1 : 0);
        auto node = nodes.find(path);
        if (node == nodes.end())
            return fail(error, ENOENT);
        // Cuts the content or extends it with zero bytes. Only size and modification date are
        // applied; other attributes are just logged.
        if (attributes.size)
            node->second.content.resize(static_cast<size_t>(*attributes.size));
        if (attributes.modificationDate)
            node->second.modificationDate = *attributes.modificationDate;
        return true;
    }

    std::optional<std::vector<std::string>> extendedAttributesOfItemAtPath(const UserFileSystemCall&,
                                                                           const std::string& path, Error*) override
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> names;
        // Gives stored names only; the values computed in valueOfExtendedAttribute are not
        // announced here.
        for (const auto& [name, value] : nodes[path].extendedAttributes)
            names.push_back(name);
        return names;
    }

    std::optional<std::string> valueOfExtendedAttribute(const UserFileSystemCall& call, const std::string& name,
                                                        const std::string& path, int64_t,
                                                        Error*) override
    {
        std::lock_guard lock(mutex);
        // The attribute's name is part of the operation, so a test asks callsNamed for
        // "getxattr:documentID", for example.
        record(call, "getxattr:" + name, path);
        auto node = nodes.find(path);
        if (node == nodes.end() || node->second.directory)
            return std::nullopt;
        // Computed from the path, "/a.txt" giving "doc/a.txt", and ahead of the stored values, so
        // a stored attribute of that name is never returned.
        if (name == "documentID")
            return "doc" + path;
        if (name == "previewData" && computedPreviewData.contains(path))
            return computedPreviewData[path];
        auto value = node->second.extendedAttributes.find(name);
        if (value == node->second.extendedAttributes.end())
            return std::nullopt;
        return value->second;
    }

    bool setExtendedAttribute(const UserFileSystemCall&, const std::string& name, const std::string& path,
                              const std::string& value, int64_t,
                              int, Error*) override
    {
        std::lock_guard lock(mutex);
        auto node = nodes.find(path);
        if (node == nodes.end() || node->second.directory)
            return false;  // no code: ENOTSUP
        // The value replaces the old one as a whole; position and options are ignored.
        node->second.extendedAttributes[name] = value;
        return true;
    }

    bool removeExtendedAttribute(const UserFileSystemCall&, const std::string& name, const std::string& path,
                                 Error*) override
    {
        std::lock_guard lock(mutex);
        auto node = nodes.find(path);
        if (node == nodes.end() || node->second.directory)
            return false;  // no code: ENODATA
        // Removing a name that was not set succeeds as well.
        node->second.extendedAttributes.erase(name);
        return true;
    }

    // Lets every held call go, and the ones that come later too.
    void releaseHeld()
    {
        {
            // Set under the mutex, so that a call which has just checked the flag and is about to
            // sleep cannot miss the notification.
            std::lock_guard lock(mutex);
            heldReleased = true;
        }
        heldChanged.notify_all();
    }
    // Waits until `count` calls have come to be held, some of them waiting their turn for a
    // thread; false after `timeout`.
    bool waitForCallsBeyondTheThreads(int count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        // The second condition matters: 64 held calls with none waiting its turn would reach a
        // count of 64 without proving that the threads ran out.
        return heldChanged.wait_for(lock, timeout, [&] { return heldCalls + turnsWaited >= count && turnsWaited > 0; });
    }
    // Waits until `count` held calls have come; false after `timeout`.
    bool waitForHeldCalls(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex);
        return heldChanged.wait_for(lock, timeout, [&] { return heldCalls >= count; });
    }

private:
    // Takes the mutex itself, so it must not be called with it held. An empty `held` means that no
    // path is held.
    bool isHeld(const std::string& path, const std::string& held)
    {
        std::lock_guard lock(mutex);
        return !held.empty() && path == held;
    }
    // A call that waits (as for the network) until the test lets it go; the calls after it are
    // served meanwhile.
    bool waitIfHeld(const UserFileSystemCall& call, bool held, Error* error)
    {
        // True means the caller may go on, at once or after the wait; false means `error` holds
        // EAGAIN and the caller must return.
        if (!held)
            return true;
        // Asked before sleeping, so that the drive can serve other calls meanwhile. If it
        // declines, the call must not block here.
        if (!call.stepAside()) {
            if (call.waitsItsTurn()) {
                std::lock_guard lock(mutex);
                ++turnsWaited;
                heldChanged.notify_all();
            }
            return fail(error, EAGAIN);
        }
        std::unique_lock lock(mutex);
        ++heldCalls;
        heldChanged.notify_all();
        // The wait gives up the mutex while asleep, so other callbacks proceed. Tests and held
        // calls share this condition variable, which is why each change notifies all.
        heldChanged.wait(lock, [&] { return heldReleased; });
        return true;
    }

    // Always returns false, so a callback can set the code and refuse in one return statement.
    static bool fail(Error* error, int code)
    {
        if (error)
            *error = errorWithPOSIXCode(code);
        return false;
    }

    // The caller must already hold the mutex, since this appends to `calls` without locking.
    void record(const UserFileSystemCall& call, const std::string& operation, const std::string& path,
                const FileAttributes& attributes = {},
                int flags = 0)
    {
        auto process = call.callerProcess();
        calls.push_back(Call{operation, path, attributes, flags, call.callerIsThisProcess(),
                             process ? process->executableName : std::string()});
    }

    static FileAttributes attributesOf(const Node& node)
    {
        FileAttributes attributes;
        attributes.type = node.directory ? FileType::Directory : FileType::Regular;
        // A folder has no content, so its size is 0.
        attributes.size = static_cast<int64_t>(node.content.size());
        attributes.modificationDate = node.modificationDate;
        return attributes;
    }

    // Items below "/hop" are answered on the main thread, as mirror look-ups are.
    std::optional<FileAttributes> attributesThroughMain(const UserFileSystemCall& call, const std::string& path,
                                                        Error* error)
    {
        // The main thread would wait for a block that only it can run, so it is refused instead.
        if (call.callerIsMainThread()) {
            fail(error, EDEADLK);
            return std::nullopt;
        }
        std::promise<std::optional<FileAttributes>> answer;
        auto future = answer.get_future();
        // The block captures this frame by reference, which works because the frame stays in
        // future.get() until the answer is set.
        mainQueue->post([&] {
            std::lock_guard lock(mutex);
            auto node = nodes.find(path);
            answer.set_value(node == nodes.end() ? std::nullopt : std::optional(attributesOf(node->second)));
        });
        // Waits without a limit and without the mutex; holding it would deadlock with the posted
        // block.
        auto attributes = future.get();
        if (!attributes)
            fail(error, ENOENT);
        return attributes;
    }
};

}  // namespace quorvia::test
