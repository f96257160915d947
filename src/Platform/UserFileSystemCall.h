#pragma once

#include "Platform/ProcessIdentity.h"

#include <sys/types.h>
#include <unistd.h>

#include <optional>

namespace quorvia {

// What serves one call: the drive's loop, which knows the thread that leads it and the callers.
class UserFileSystemCallHost {
public:
    virtual ~UserFileSystemCallHost() = default;
    virtual bool isMainThread(pid_t threadID) const = 0;
    virtual std::optional<ProcessIdentity> identityOfThread(pid_t threadID) const = 0;
    // The calling thread gives up its turn so that the next request is served meanwhile.
    [[nodiscard]] virtual bool stepAside() const = 0;
};

// One request of the kernel, handed to every delegate call and on to whatever serves it: who
// called, and whether the call may step aside while it waits. A call made outside the drive
// (`outsideTheDrive()`) comes from nobody and never steps aside.
class UserFileSystemCall {
public:
    UserFileSystemCall(const UserFileSystemCallHost* host, pid_t threadID) : host_(host), threadID_(threadID) {}
    UserFileSystemCall(const UserFileSystemCall&) = delete;
    UserFileSystemCall& operator=(const UserFileSystemCall&) = delete;

    static const UserFileSystemCall& outsideTheDrive()
    {
        static const UserFileSystemCall none(nullptr, 0);
        return none;
    }

    pid_t callerThreadID() const { return threadID_; }
    // The guard against a hop to the main thread that would wait for itself: a delegate that is
    // about to hop answers EDEADLK when this is true.
    bool callerIsMainThread() const { return host_ && host_->isMainThread(threadID_); }
    std::optional<ProcessIdentity> callerProcess() const
    {
        return host_ ? host_->identityOfThread(threadID_) : std::nullopt;
    }
    bool callerIsThisProcess() const;
    // About to wait (for the network): the requests after this one are served meanwhile on
    // another thread. Only the thread serving the call may ask. False when no other thread
    // could take over (too many wait already, or none could be started): the caller fails with
    // EAGAIN rather than hold every other program up. Outside the drive nothing needs to.
    [[nodiscard]] bool stepAside() const { return !host_ || host_->stepAside(); }

private:
    const UserFileSystemCallHost* host_;
    pid_t threadID_;
};

inline bool UserFileSystemCall::callerIsThisProcess() const
{
    auto process = callerProcess();
    return process && process->pid == ::getpid();
}

}  // namespace quorvia
