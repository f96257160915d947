/*
 * Decides whether the client is running from two signs, either of which is enough: a held instance
 * lock, tried first, or a registered name on the session bus.
 */
#include "Uninstaller/RunningClient.h"

#include "Uninstaller/UninstallPlan.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace quorvia::uninstaller {

namespace {

bool holdsInstanceLock(const std::string& identifier)
{
    // A lock file that is missing or cannot be opened counts as not held, which leaves the answer
    // to the bus name.
    int descriptor = ::open(instanceLockFor(identifier).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0)
        return false;
    // A shared, non-blocking request fails with EWOULDBLOCK while another process holds the lock
    // exclusively. If it succeeds, closing the descriptor releases it again.
    bool held = ::flock(descriptor, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor);
    return held;
}

bool ownsBusName(const std::string& identifier)
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    return bus.interface()->isServiceRegistered(QString::fromStdString(identifier)).value();
}

}  // namespace

bool clientIsRunning(const std::string& identifier)
{
    return holdsInstanceLock(identifier) || ownsBusName(identifier);
}

}  // namespace quorvia::uninstaller
