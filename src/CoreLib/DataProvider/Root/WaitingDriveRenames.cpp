/*
 * Keeps one process-wide set of tenant and file ID pairs behind one mutex, held for a single
 * operation at a time, so an answer from contains() can be outdated once it returns.
 */
#include "CoreLib/DataProvider/Root/WaitingDriveRenames.h"

#include <mutex>

namespace quorvia {

namespace {

std::mutex& lock()
{
    static std::mutex mutex;
    return mutex;
}

std::set<WaitingDriveRenames::Key>& waiting()
{
    static std::set<WaitingDriveRenames::Key> keys;
    return keys;
}

}  // namespace

void WaitingDriveRenames::add(const std::string& tenantID, const std::string& fileID)
{
    if (fileID.empty())
        return;
    std::lock_guard guard(lock());
    waiting().emplace(tenantID, fileID);
}

void WaitingDriveRenames::replace(std::set<Key> keys)
{
    std::lock_guard guard(lock());
    // The old set lands in `keys` and is freed after the lock.
    waiting().swap(keys);
}

bool WaitingDriveRenames::contains(const std::string& tenantID, const std::string& fileID)
{
    std::lock_guard guard(lock());
    return waiting().count({tenantID, fileID}) != 0;
}

}  // namespace quorvia
