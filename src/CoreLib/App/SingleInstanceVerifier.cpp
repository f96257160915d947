/*
 * Takes a non-blocking exclusive flock on a lock file and keeps the descriptor in fd_, which
 * doubles as the sign that the lock is held. When assertSingleInstance returns false, the refusal
 * can be reported by an alert or on standard error, and both routes leave the ending of the
 * process to the caller's exit callback. The process number in the file only serves readers and
 * that second report; the decision rests on flock alone.
 */
#include "CoreLib/App/SingleInstanceVerifier.h"

#include "CoreLib/Base/Alerts.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Theme.h"
#include "Platform/FileDescriptor.h"
#include "Platform/Log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quorvia {

SingleInstanceVerifier::SingleInstanceVerifier(std::filesystem::path lockPath) : lockPath_(std::move(lockPath)) {}

SingleInstanceVerifier::~SingleInstanceVerifier()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool SingleInstanceVerifier::assertSingleInstance()
{
    // A repeated call must not open the file again: flock belongs to the open file description, so
    // a second one would conflict with our own lock and return false.
    if (fd_ >= 0)
        return true;
    int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        QV_LOG_WARN(kLogContextCore, "Cannot open the instance lock {}: {}", lockPath_.string(), std::strerror(errno));
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return false;
        QV_LOG_WARN(kLogContextCore, "Cannot take the instance lock: {}", std::strerror(error));
        return true;
    }
    // The holder's process identifier, for people looking at the file.
    std::string pid = std::to_string(::getpid()) + "\n";
    // Rewritten only once the lock is held, so a refused launch leaves the holder's number intact.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    fd_ = fd;
    return true;
}

void SingleInstanceVerifier::showErrorMessageAndQuit(std::function<void(int status)> exit)
{
    auto theme = ServiceRegistry::shared().theme();
    std::string product = theme ? theme->productName() : "Quorvia";
    Alerts::showAlertWithTitle(
        localizedFormat("app.already.running.title", "Main", product),
        localizedFormat("app.already.running.desc", "Main", product), false,
        [exit = std::move(exit)](AlertResponse) {
            if (exit)
                exit(0);
        },
        "app.already.running");
}

void SingleInstanceVerifier::printErrorMessageAndQuit(const std::function<void(int status)>& exit) const
{
    auto theme = ServiceRegistry::shared().theme();
    std::string product = theme ? theme->productName() : "Quorvia";
    std::string holder;
    if (FileDescriptor lock(::open(lockPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)); lock.get() >= 0) {
        // The last byte stays zero, so atoi finds a terminator even after a full read of 31 bytes.
        // Text without a leading number gives 0, which the message leaves out.
        char buffer[32] = {};
        if (auto count = ::read(lock.get(), buffer, sizeof buffer - 1); count > 0)
            holder = std::to_string(std::atoi(buffer));
    }
    std::string line = localizedFormat("app.already.running.title", "Main", product) + ": another instance holds " +
                       lockPath_.string() + (holder.empty() || holder == "0" ? "" : " (process " + holder + ")") +
                       ". Quit it first (SIGTERM quits it cleanly).";
    std::fprintf(stderr, "%s\n", line.c_str());
    QV_LOG_WARN(kLogContextCore, "{}", line);
    if (exit)
        exit(1);
}

}  // namespace quorvia
