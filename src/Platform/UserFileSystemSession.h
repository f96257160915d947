#pragma once

// The state of one mount, shared by the files that serve it: the operations table, the loop,
// the missing-name bookkeeping and the node table. Not for use outside the drive's adapter.

#define FUSE_USE_VERSION 312

#include "Platform/UserFileSystem.h"
#include "Platform/UserFileSystemCall.h"
#include "Platform/UserFileSystemNodes.h"

#include <fuse_lowlevel.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvia {

// The mount and the loop's first thread each hold the session; it goes when the last of them
// lets go. The loop's other threads and the invalidation worker are joined before the first
// thread ends, so they use it without holding it.
struct UserFileSystem::Session : UserFileSystemCallHost, std::enable_shared_from_this<UserFileSystem::Session> {
    std::shared_ptr<UserFileSystemDelegate> delegate;
    Options options;
    DidMountHandler didMount;
    DidUnmountHandler didUnmount;
    std::string mountPath;
    pid_t mainThreadID = 0;
    // Written before the loop starts; destroyed by the last loop step, after every thread that
    // used it has ended and the invalidation worker has been joined.
    struct fuse_session* fuse = nullptr;
    std::atomic<bool> mounted{false};
    mutable ProcessIdentityCache callers;
    UserFileSystemNodes nodes;

    std::string anonymized(const std::string& text) const
    {
        return options.anonymize ? options.anonymize(text) : text;
    }
    std::string delegatePath(const std::string& kernelPath) const
    {
        return options.normalize ? options.normalize(kernelPath) : kernelPath;
    }

    // UserFileSystemCallHost
    bool isMainThread(pid_t threadID) const override { return threadID == mainThreadID; }
    std::optional<ProcessIdentity> identityOfThread(pid_t threadID) const override
    {
        return callers.identityOfThread(threadID);
    }
    StepAside stepAside(bool servedAgainInItsTurn) const override;
    std::optional<std::string> pathNow(std::uint64_t parent, const std::string& name,
                                       std::uint64_t node) const override
    {
        auto path = node != 0 ? nodes.pathOf(node) : nodes.pathIn(parent, name);
        if (!path)
            return std::nullopt;
        return delegatePath(*path);
    }

    // --- missing names and the invalidation worker (UserFileSystemMissingNames.cpp) ---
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
    // The worker is the only writer of notices to the kernel; it is joined before the session's
    // descriptor closes, once, by whoever takes it out of `invalidationThread`.
    // `invalidationMutex` guards the queue, the flag and the thread object.
    std::mutex invalidationMutex;
    std::condition_variable invalidationCondition;
    std::deque<std::string> invalidationQueue;
    std::unordered_set<std::string> invalidationQueued;  // the paths in the queue, each once
    bool invalidationAccepting = false;                  // from the mount until the loop ends
    std::thread invalidationThread;

    // Notes the name in the folder where the folder is now (a call that waited may have seen it
    // moved); false when the folder has no path any more.
    bool noteMissing(std::uint64_t parent, const std::string& name, std::uint64_t invalidationsBefore);
    // A folder the kernel renamed takes the names it holds as missing inside along; those of a
    // folder it replaced go with it.
    void missingNamesMoved(const std::string& fromKernelPath, const std::string& toKernelPath);
    void queueInvalidations(const std::vector<std::string>& paths);
    std::vector<std::string> takeMissingAt(const std::string& path);
    void dropMissing(const std::string& kernelPath);
    // A name the kernel made itself (a create, a folder, a rename's target) is no longer one it
    // holds as missing: its note goes, so that no later change there drops the kernel's new entry.
    void madeByKernel(const std::string& kernelPath);
    void forgetMissingNames();
    bool startInvalidations();
    void runInvalidations();
    void stopInvalidations();

    // --- the loop (UserFileSystemLoop.cpp) ---
    // One thread at a time (the leader) reads the kernel's next request and serves it, so
    // requests are served in the order the kernel sent them, as by one thread: a file's release
    // before the removal its writer asks for next. A call about to wait steps aside: the next
    // follower leads on, and the waiting call answers when it can. Guarded by loopMutex; a
    // thread signals its end while holding it, so the last signal never outlives the session.
    std::mutex loopMutex;
    std::condition_variable loopCondition;
    bool leaderBusy = false;  // a thread reads or serves a request in turn
    bool loopEnded = false;
    int loopThreads = 0;  // the threads of the loop, the leader's and the waiting calls' among them
    int followers = 0;    // those waiting for their turn to lead
    // The threads started for calls that stepped aside, and those of them that have ended and
    // wait to be joined: by the next start of one, or by the first thread when the loop ends.
    std::list<std::thread> callThreads;
    std::vector<std::thread::id> endedCallThreads;
    // Requests that met every thread of the loop waiting: kept, holding no thread, until a
    // thread whose call has ended serves them again from their start, oldest first. Kept only
    // while every other thread of the loop serves a call that stepped aside, so that one of them
    // is bound to come for it; those left when the loop ends are answered EIO by its end. Each
    // leaves the line once, under loopMutex, to be answered by whoever took it out.
    struct WaitingTurn {
        fuse_req_t request;
        std::function<void()> serveAgain;
    };
    std::deque<WaitingTurn> waitingTurn;
    std::size_t longestWait = 0;  // the line's longest since it formed, for the log
    // Keeps a request that met every thread waiting (`UserFileSystemCall::waitsItsTurn`), or,
    // when a thread has come free meanwhile, serves it again at once; after the loop's end it
    // answers EIO. Either way the request is answered exactly once, and the caller returns.
    void waitTurn(fuse_req_t request, std::function<void()> serveAgain);
    bool startLoop();
    void serveInTurn(bool first);
    void endLoop();
    void joinEndedCallThreads(bool all);
    // Whether the calling thread is one of the loop's, where a stop must not wait for the loop.
    bool onLoopThread() const;

    // --- stopping (UserFileSystem.cpp) ---
    // Held by a stop from its unmount to its join, so that stops of several threads make one
    // unmount and one join; never taken by a thread of the loop. Guards the two fields below.
    std::mutex stopMutex;
    std::thread loopThread;  // the loop's first thread, until joined (or let go, when abandoned)
    bool unmountAsked = false;

    mutable std::mutex finishedMutex;
    mutable std::condition_variable finishedCondition;
    bool finished = false;   // the loop has ended and the did-unmount handler has run
    bool abandoned = false;  // the object went while the loop ran: its first thread lets itself go
};

// The low-level operations the kernel's requests are served by (UserFileSystemOperations.cpp).
const fuse_lowlevel_ops& userFileSystemOperations();

}  // namespace quorvia
