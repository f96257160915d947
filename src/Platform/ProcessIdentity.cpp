#include "Platform/ProcessIdentity.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

namespace quorvia {

ProcessIdentityCache::ProcessIdentityCache(std::chrono::steady_clock::duration lifetime) : lifetime_(lifetime) {}

std::optional<ProcessIdentity> ProcessIdentityCache::identityOfThread(pid_t threadID)
{
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        if (auto found = entries_.find(threadID); found != entries_.end()) {
            if (now - found->second.readAt < lifetime_)
                return found->second.identity;
            entries_.erase(found);
        }
        // Old entries go in one sweep so that the map stays as small as the set of recent callers.
        if (entries_.size() > 256)
            std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.readAt >= lifetime_; });
    }

    auto pid = threadGroupOfThread(threadID);
    if (!pid)
        return std::nullopt;
    ProcessIdentity identity{*pid, executableNameOfProcess(*pid)};
    std::lock_guard lock(mutex_);
    entries_[threadID] = Entry{identity, now};
    return identity;
}

std::optional<pid_t> ProcessIdentityCache::threadGroupOfThread(pid_t threadID)
{
    if (threadID <= 0)
        return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(threadID) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Tgid:", 0) != 0)
            continue;
        try {
            return static_cast<pid_t>(std::stol(line.substr(5)));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string ProcessIdentityCache::executableNameOfProcess(pid_t pid)
{
    std::string base = "/proc/" + std::to_string(pid);
    char target[PATH_MAX];
    ssize_t length = readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (length > 0) {
        std::string path(target, static_cast<size_t>(length));
        // A replaced binary reads "/usr/bin/x (deleted)"; the name is still the one wanted.
        if (constexpr std::string_view deleted = " (deleted)"; path.ends_with(deleted))
            path.resize(path.size() - deleted.size());
        return path.substr(path.find_last_of('/') + 1);
    }
    // Kernel threads and processes of other users have no readable link.
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace quorvia
