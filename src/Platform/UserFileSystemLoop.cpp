#include "Platform/UserFileSystemSession.h"

#include "Platform/DriveKernelCache.h"
#include "Platform/Log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace quorvia {

namespace {


// The session whose lead this thread holds, if any: the loop's own bookkeeping, which only
// the loop and a call's step aside read.
thread_local const UserFileSystem::Session* leading = nullptr;
// The session whose loop this thread belongs to, if any.
thread_local const UserFileSystem::Session* serving = nullptr;

}  // namespace

StepAside UserFileSystem::Session::stepAside(bool servedAgainInItsTurn) const
{
    if (leading != this)
        return StepAside::Stepped;  // stepped aside already: nothing waits behind this call
    auto& self = const_cast<Session&>(*this);
    bool spawn = false;
    bool inPlace = false;
    {
        std::lock_guard lock(self.loopMutex);
        if (self.loopEnded)
            return StepAside::Stepped;
        // Someone must lead on while this call waits: a follower, else a new thread.
        if (self.followers == 0) {
            if (self.loopThreads >= static_cast<int>(kDriveLoopMaxThreads)) {
                // Every thread waits already. A call served again from its start waits its
                // turn without a thread; any other keeps this one, and the lead, until answered.
                if (servedAgainInItsTurn)
                    return StepAside::WaitsItsTurn;
                inPlace = true;
            } else {
                ++self.loopThreads;
                spawn = true;
            }
        }
        if (!inPlace) {
            self.leaderBusy = false;
            leading = nullptr;
        }
    }
    if (inPlace) {
        QV_LOG_WARN(kLogContextVFS, "All {} threads of the drive wait; a call that cannot be served again waits on "
                    "the one that reads its requests", kDriveLoopMaxThreads);
        return StepAside::Stepped;
    }
    if (!spawn) {
        self.loopCondition.notify_all();
        return StepAside::Stepped;
    }
    self.joinEndedCallThreads(false);
    try {
        // The first thread holds the session for it: it joins this one before it ends.
        std::thread started([&self] {
            serving = &self;
            self.serveInTurn(false);
        });
        std::lock_guard lock(self.loopMutex);
        self.callThreads.push_back(std::move(started));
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
        return StepAside::Failed;
    }
    self.loopCondition.notify_all();
    return StepAside::Stepped;
}

void UserFileSystem::Session::waitTurn(fuse_req_t request, std::function<void()> serveAgain)
{
    enum class Then { Kept, ServeNow, Fail } then = Then::Kept;
    bool formed = false;
    {
        std::lock_guard lock(loopMutex);
        if (loopEnded) {
            then = Then::Fail;
        } else if (followers > 0 || loopThreads < static_cast<int>(kDriveLoopMaxThreads)) {
            // A thread came free while the call unwound: nothing is bound to come for it.
            then = Then::ServeNow;
        } else {
            // Every other thread serves a call that stepped aside and takes from the line when
            // that call ends; only this one (the leader) could add a thread or hand over.
            waitingTurn.push_back({request, std::move(serveAgain)});
            formed = waitingTurn.size() == 1;
            longestWait = std::max(longestWait, waitingTurn.size());
        }
    }
    if (formed)
        QV_LOG_WARN(kLogContextVFS, "All {} threads of the drive wait; calls wait their turn without a thread",
                    kDriveLoopMaxThreads);
    if (then == Then::Fail)
        fuse_reply_err(request, EIO);
    else if (then == Then::ServeNow)
        serveAgain();
}

void UserFileSystem::Session::serveInTurn(bool first)
{
    fuse_buf buffer{};
    bool counted = true;  // among `loopThreads`
    for (;;) {
        // The leader keeps the lead from one request to the next: only a call that steps aside
        // gives it up, so a burst of calls that do not wait wakes no other thread.
        if (leading != this) {
            std::unique_lock lock(loopMutex);
            // A thread whose call has ended serves first the calls that waited for a thread.
            if (!loopEnded && !waitingTurn.empty()) {
                WaitingTurn next = std::move(waitingTurn.front());
                waitingTurn.pop_front();
                const std::size_t longest = waitingTurn.empty() ? std::exchange(longestWait, 0) : 0;
                lock.unlock();
                if (longest > 0)
                    QV_LOG_INFO(kLogContextVFS, "The calls that waited for a thread of the drive are served; {} waited at "
                                "most", longest);
                next.serveAgain();
                continue;
            }
            // Threads that stepped aside come back as followers; beyond the few kept, they end,
            // counted out at once so that a call kept waiting its turn never counts on them.
            if (!first && followers >= static_cast<int>(kDriveLoopIdleThreads)) {
                --loopThreads;
                endedCallThreads.push_back(std::this_thread::get_id());
                counted = false;
                loopCondition.notify_all();
                break;
            }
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
    if (!counted)
        return;
    std::lock_guard lock(loopMutex);
    --loopThreads;
    if (!first)
        endedCallThreads.push_back(std::this_thread::get_id());
    loopCondition.notify_all();
}

void UserFileSystem::Session::joinEndedCallThreads(bool all)
{
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(loopMutex);
        for (auto thread = callThreads.begin(); thread != callThreads.end();) {
            auto id = std::find(endedCallThreads.begin(), endedCallThreads.end(), thread->get_id());
            if (!all && id == endedCallThreads.end()) {
                ++thread;
                continue;
            }
            if (id != endedCallThreads.end())
                endedCallThreads.erase(id);
            ended.push_back(std::move(*thread));
            thread = callThreads.erase(thread);
        }
    }
    // Each has left the loop's bookkeeping and only returns: the joins are short, and made
    // without the loop's lock, which a thread still ending may want.
    for (auto& thread : ended)
        thread.join();
}

bool UserFileSystem::Session::onLoopThread() const
{
    return serving == this;
}

bool UserFileSystem::Session::startLoop()
{
    {
        std::lock_guard lock(loopMutex);
        ++loopThreads;
    }
    try {
        // The loop owns a reference until it has freed the library state, so a thread it waits
        // for can drop the drive without waiting for the loop in turn; a stop joins it.
        std::lock_guard stopping(stopMutex);
        loopThread = std::thread([keep = shared_from_this()] {
            serving = keep.get();
            keep->serveInTurn(true);
            keep->endLoop();
        });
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
    // Calls still waiting answer (or fail, the connection gone) before the library state goes;
    // those still waiting their turn are answered here, nobody being left to serve them.
    std::deque<WaitingTurn> unserved;
    {
        std::unique_lock lock(loopMutex);
        loopCondition.wait(lock, [&] { return loopThreads == 0; });
        unserved.swap(waitingTurn);
    }
    for (auto& call : unserved)
        fuse_reply_err(call.request, EIO);
    unserved.clear();
    joinEndedCallThreads(true);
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
    bool letGo = false;
    {
        std::lock_guard lock(finishedMutex);
        finished = true;
        letGo = abandoned;
        finishedCondition.notify_all();
    }
    // Nobody is left to join this thread: the object went while the loop ran, and only this
    // thread touches `loopThread` since.
    if (letGo)
        loopThread.detach();
    serving = nullptr;
}

}  // namespace quorvia
