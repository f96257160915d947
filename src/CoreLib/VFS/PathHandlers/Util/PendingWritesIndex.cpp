/*
 * Keeps records alive through the handle map, while the path map refers to them weakly, so a path
 * stops answering when the last owner lets go.
 */
#include "CoreLib/VFS/PathHandlers/Util/PendingWritesIndex.h"

namespace quorvia {

std::shared_ptr<PendingWritesIndex::Record> PendingWritesIndex::recordForHandle(UserFileSystemHandle handle) const
{
    auto hit = byHandle_.find(handle);
    return hit == byHandle_.end() ? nullptr : hit->second;
}

std::shared_ptr<PendingWritesIndex::Record> PendingWritesIndex::recordForPath(const std::string& path) const
{
    auto hit = byPath_.find(path);
    return hit == byPath_.end() ? nullptr : hit->second.lock();
}

std::shared_ptr<PendingWritesIndex::Record> PendingWritesIndex::add(UserFileSystemHandle handle, const std::string& path,
                                                                    int64_t size)
{
    auto record = std::make_shared<Record>(Record{size});
    // If handle 3 and then handle 5 write to one path, the path answers from 5. Releasing 3 leaves
    // that entry alone; releasing 5 expires it, and 3 does not take over again.
    byHandle_[handle] = record;
    byPath_[path] = record;
    return record;
}

void PendingWritesIndex::remove(UserFileSystemHandle handle, const std::string& path)
{
    // Erased first, because the map's own share would keep the record from expiring.
    byHandle_.erase(handle);
    dropExpired(path);
}

std::shared_ptr<PendingWritesIndex::Record> PendingWritesIndex::detach(UserFileSystemHandle handle)
{
    auto hit = byHandle_.find(handle);
    if (hit == byHandle_.end())
        return nullptr;
    // Moved out before the erase, so the record never loses its last owner and the path entry
    // stays valid.
    auto record = std::move(hit->second);
    byHandle_.erase(hit);
    return record;
}

void PendingWritesIndex::dropExpired(const std::string& path)
{
    auto hit = byPath_.find(path);
    if (hit != byPath_.end() && hit->second.expired())
        byPath_.erase(hit);
}

}  // namespace quorvia
