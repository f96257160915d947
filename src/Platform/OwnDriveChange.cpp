/*
 * Keeps one multiset of thread ids for the whole process, guarded by one mutex: an instance adds
 * its thread's id while it lives, and madeBy looks an id up.
 */
#include "Platform/OwnDriveChange.h"

#include <mutex>
#include <set>

#include <unistd.h>

namespace quorvia {

namespace {

std::mutex& lock()
{
    static std::mutex mutex;
    return mutex;
}

// Leaked: a drive thread may ask while the process ends.
std::multiset<pid_t>& threads()
{
    static auto* held = new std::multiset<pid_t>();
    return *held;
}

}  // namespace

OwnDriveChange::OwnDriveChange() : threadID_(::gettid())
{
    std::lock_guard guard(lock());
    threads().insert(threadID_);
}

OwnDriveChange::~OwnDriveChange()
{
    std::lock_guard guard(lock());
    // Erasing by iterator drops one entry; by value, an inner change would end the outer one too.
    if (auto it = threads().find(threadID_); it != threads().end())
        threads().erase(it);
}

bool OwnDriveChange::madeBy(pid_t threadID)
{
    std::lock_guard guard(lock());
    return threads().contains(threadID);
}

}  // namespace quorvia
