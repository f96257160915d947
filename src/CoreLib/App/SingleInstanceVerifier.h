#pragma once

#include <filesystem>
#include <functional>

namespace quorvia {

// One running instance per user: an exclusive lock on a file outside the data directory, held
// until the process ends. The kernel releases it when the holder dies (even by kill -9), so a
// stale lock never blocks a new launch.
class SingleInstanceVerifier {
public:
    explicit SingleInstanceVerifier(std::filesystem::path lockPath);
    ~SingleInstanceVerifier();
    SingleInstanceVerifier(const SingleInstanceVerifier&) = delete;
    SingleInstanceVerifier& operator=(const SingleInstanceVerifier&) = delete;

    // True when this process holds the lock (or the lock cannot be made at all: then a launch is
    // not refused on a guess); false when another live instance holds it.
    bool assertSingleInstance();
    bool holdsLock() const { return fd_ >= 0; }

    // The "already running" alert; `exit` is called with status 0 once it is dismissed.
    static void showErrorMessageAndQuit(std::function<void(int status)> exit);
    // Without a display nobody would see that alert: the refusal goes to standard error and
    // `exit` is called with status 1 at once.
    void printErrorMessageAndQuit(const std::function<void(int status)>& exit) const;

private:
    std::filesystem::path lockPath_;
    int fd_ = -1;
};

}  // namespace quorvia
