#pragma once

#include "Platform/OwnDriveChange.h"
#include "Platform/ProcessIdentity.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvia {

// What the drive's loop answers a call about to wait: another thread serves the requests after
// it meanwhile; or every thread the drive keeps waits already and the call is served again, from
// its start, in its turn; or no thread could be started.
enum class StepAside { Stepped, WaitsItsTurn, Failed };

// What serves one call: the drive's loop, which knows the thread that leads it and the callers.
class UserFileSystemCallHost {
public:
    virtual ~UserFileSystemCallHost() = default;
    virtual bool isMainThread(pid_t threadID) const = 0;
    virtual std::optional<ProcessIdentity> identityOfThread(pid_t threadID) const = 0;
    // The calling thread gives up its turn so that the next request is served meanwhile. A call
    // that cannot be served again from its start waits on its thread when every thread waits.
    [[nodiscard]] virtual StepAside stepAside(bool servedAgainInItsTurn) const = 0;
    // The delegate's path of a name in a folder (`node` 0), or of a node, as the node table
    // holds it now; nothing once the name has gone.
    virtual std::optional<std::string> pathNow(std::uint64_t parent, const std::string& name,
                                               std::uint64_t node) const = 0;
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
    // The application's own change (`OwnDriveChange`), never the person's.
    bool callerIsOwnChange() const { return host_ && OwnDriveChange::madeBy(threadID_); }
    // About to wait (for the network): the requests after this one are served meanwhile on
    // another thread. Only the thread serving the call may ask. False when the call must not
    // wait now: every thread the drive keeps waits already and the call waits its turn without
    // one (`waitsItsTurn`), or no thread could be started. The caller then returns at once,
    // having changed nothing, with EAGAIN. Outside the drive nothing needs to.
    [[nodiscard]] bool stepAside() const
    {
        if (!host_)
            return true;
        const StepAside answer = host_->stepAside(servedAgainInItsTurn_);
        waitsItsTurn_ = answer == StepAside::WaitsItsTurn;
        return answer == StepAside::Stepped;
    }
    // Set by the drive for a call that changes nothing before it waits (a lookup, attributes, a
    // listing), so that it may be served again from its start.
    void setServedAgainInItsTurn() { servedAgainInItsTurn_ = true; }
    // The call met every thread of the drive waiting: the drive keeps its request, holding no
    // thread, and serves it again when a thread is free. Its answer is not given.
    bool waitsItsTurn() const { return waitsItsTurn_; }

    // The item the kernel asked about: a name in a folder, or a node.
    void setPlace(std::uint64_t parent, std::string name)
    {
        parent_ = parent;
        name_ = std::move(name);
    }
    void setPlace(std::uint64_t node) { node_ = node; }
    // For a call that waited: `path` becomes where its item is now (a folder renamed meanwhile
    // moves it), never the path from before the wait. False when the name has gone. A call
    // without a place (made outside the drive) keeps its path.
    [[nodiscard]] bool followMoves(std::string* path) const
    {
        if (!host_ || (parent_ == 0 && node_ == 0))
            return true;
        auto now = host_->pathNow(parent_, name_, node_);
        if (!now)
            return false;
        *path = std::move(*now);
        return true;
    }

private:
    const UserFileSystemCallHost* host_;
    pid_t threadID_;
    std::uint64_t parent_ = 0;
    std::string name_;
    std::uint64_t node_ = 0;
    bool servedAgainInItsTurn_ = false;
    mutable bool waitsItsTurn_ = false;
};

inline bool UserFileSystemCall::callerIsThisProcess() const
{
    auto process = callerProcess();
    return process && process->pid == ::getpid();
}

}  // namespace quorvia
