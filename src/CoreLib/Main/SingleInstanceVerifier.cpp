/*
 * Detects a second running instance through an exclusive lock on a file, held as long as the
 * verifier lives. Only a lock held elsewhere counts as a second instance; other failures are
 * logged and let the application start.
 */
#include "CoreLib/Main/SingleInstanceVerifier.h"

#include "CoreLib/Main/Alerts.h"
#include "CoreLib/Main/ServiceRegistry.h"
#include "CoreLib/Theme/Theme.h"
#include "CoreLib/Util/Localisation/LocalizationHub.h"
#include "Platform/Log.h"

#include <cerrno>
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
    if (fd_ >= 0)
        return true;
    // Close-on-exec keeps a started program from inheriting the descriptor and with it the lock.
    int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        QV_LOG_WARN(kLogContextCore, "Cannot open the instance lock {}: {}", lockPath_.string(), std::strerror(errno));
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may change errno.
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return false;
        QV_LOG_WARN(kLogContextCore, "Cannot take the instance lock: {}", std::strerror(error));
        return true;
    }
    // The holder's process identifier, for people looking at the file.
    std::string pid = std::to_string(::getpid()) + "\n";
    // Done only once the lock is held, so a second instance never overwrites the holder's number.
    // Truncating first leaves no digits of a longer old one.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    // Closing the descriptor would release the lock, so it stays open until the destructor.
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

}  // namespace quorvia
