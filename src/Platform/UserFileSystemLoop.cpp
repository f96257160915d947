#include "Platform/UserFileSystemSession.h"

#include "Platform/DriveKernelCache.h"
#include "Platform/Log.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace quorvia {

namespace {


// The session whose lead this thread holds, if any: the loop's own bookkeeping, which only
// the loop and a call's step aside read.
thread_local const UserFileSystem::Session* leading = nullptr;

}  // namespace

bool UserFileSystem::Session::stepAside() const
{
    if (leading != this)
        return true;  // stepped aside already: nothing waits behind this call
    auto& self = const_cast<Session&>(*this);
    bool spawn = false;
    {
        std::lock_guard lock(self.loopMutex);
        if (self.loopEnded)
            return true;
        // Someone must lead on while this call waits: a follower, else a new thread.
        if (self.followers == 0) {
            if (self.loopThreads >= static_cast<int>(kDriveLoopMaxThreads)) {
                QV_LOG_WARN(kLogContextVFS, "The drive has {} calls waiting; this one fails rather than wait", self.loopThreads);
                return false;
            }
            ++self.loopThreads;
            spawn = true;
        }
        self.leaderBusy = false;
        leading = nullptr;
    }
    if (!spawn) {
        self.loopCondition.notify_all();
        return true;
    }
    try {
        std::thread([keep = self.shared_from_this()] { keep->serveInTurn(false); }).detach();
    } catch (const std::system_error& failure) {
        QV_LOG_ERROR(kLogContextVFS, "Could not start a thread for the drive: {}", failure.what());
        std::unique_lock lock(self.loopMutex);
        --self.loopThreads;
        // Take the lead back (or wait for whoever took it meanwhile to give it up).
        self.loopCondition.wait(lock, [&] { return !self.leaderBusy || self.loopEnded; });
        if (!self.loopEnded) {
            self.leaderBusy = true;
            leading = this;
        }
        return false;
    }
    self.loopCondition.notify_all();
    return true;
}

void UserFileSystem::Session::serveInTurn(bool first)
{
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
        const int received = fuse_session_receive_buf(fuse, &buffer);
        if (received == -EINTR || received == -EAGAIN)
            continue;
        if (received <= 0 || fuse_session_exited(fuse)) {
            if (received < 0 && received != -ENODEV)
                QV_LOG_WARN(kLogContextVFS, "Reading the drive's requests failed: {}", std::strerror(-received));
            fuse_session_exit(fuse);
            leading = nullptr;
            std::lock_guard lock(loopMutex);
            loopEnded = true;
            leaderBusy = false;
            loopCondition.notify_all();
            break;
        }
        fuse_session_process_buf(fuse, &buffer);
    }
    std::free(buffer.mem);
    if (leading == this) {
        leading = nullptr;
        std::lock_guard lock(loopMutex);
        leaderBusy = false;
    }
    std::lock_guard lock(loopMutex);
    --loopThreads;
    loopCondition.notify_all();
}

bool UserFileSystem::Session::startLoop()
{
    {
        std::lock_guard lock(loopMutex);
        ++loopThreads;
    }
    try {
        // The loop owns a reference until it has freed the library state; nobody joins it, so a
        // thread it waits for can drop the drive without waiting for the loop in turn.
        std::thread([keep = shared_from_this()] {
            keep->serveInTurn(true);
            keep->endLoop();
        }).detach();
    } catch (const std::system_error& failure) {
        QV_LOG_ERROR(kLogContextVFS, "Could not start the drive's loop: {}", failure.what());
        std::lock_guard lock(loopMutex);
        --loopThreads;
        return false;
    }
    return true;
}

void UserFileSystem::Session::endLoop()
{
    // Calls still waiting answer (or fail, the connection gone) before the library state goes.
    {
        std::unique_lock lock(loopMutex);
        loopCondition.wait(lock, [&] { return loopThreads == 0; });
    }
    QV_LOG_INFO(kLogContextVFS, "Drive loop ended for {}", anonymized(mountPath));
    // The worker writes to the session's descriptor: it ends before the descriptor closes.
    stopInvalidations();
    // Harmless when the kernel has already detached the mount.
    fuse_session_unmount(fuse);
    fuse_session_destroy(fuse);
    fuse = nullptr;
    mounted = false;
    if (didUnmount)
        didUnmount();
    std::lock_guard lock(finishedMutex);
    finished = true;
    finishedCondition.notify_all();
}

}  // namespace quorvia
