#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorvia {

// The process behind a thread that called into the drive: its thread-group id (the pid that
// other tools show) and the name of its executable.
struct ProcessIdentity {
    pid_t pid = 0;
    std::string executableName;
};

// Reads identities from procfs and keeps each for a short while, because a file manager makes
// hundreds of calls in a burst. Any thread: the drive's calls are served on several.
class ProcessIdentityCache {
public:
    explicit ProcessIdentityCache(std::chrono::steady_clock::duration lifetime = std::chrono::seconds(1));

    std::optional<ProcessIdentity> identityOfThread(pid_t threadID);

    // "Tgid:" of /proc/<tid>/status; nothing when the thread is gone.
    static std::optional<pid_t> threadGroupOfThread(pid_t threadID);
    // Last component of the /proc/<pid>/exe link, else the process's comm; empty when gone.
    static std::string executableNameOfProcess(pid_t pid);

private:
    struct Entry {
        ProcessIdentity identity;
        std::chrono::steady_clock::time_point readAt;
    };
    std::chrono::steady_clock::duration lifetime_;
    std::mutex mutex_;  // guards entries_; never held while procfs is read
    std::unordered_map<pid_t, Entry> entries_;
};

}  // namespace quorvia
