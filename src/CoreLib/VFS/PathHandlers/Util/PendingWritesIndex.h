#pragma once

#include "Platform/UserFileSystemDelegate.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvia {

// Sizes of files written since they were opened, by handle and by drive path. A path answers
// from the handle that began writing last, and from none once that handle is released.
// Callers hold `mutex()` around every access, and never across a hop to the main thread.
class PendingWritesIndex {
public:
    struct Record {
        int64_t size = 0;
    };

    std::mutex& mutex() { return mutex_; }

    std::shared_ptr<Record> recordForHandle(UserFileSystemHandle handle) const;
    std::shared_ptr<Record> recordForPath(const std::string& path) const;
    // A new record for the handle, also stored under the path.
    std::shared_ptr<Record> add(UserFileSystemHandle handle, const std::string& path, int64_t size);
    void remove(UserFileSystemHandle handle, const std::string& path);
    // Takes the handle's record out: the path still answers from it while the caller holds it.
    std::shared_ptr<Record> detach(UserFileSystemHandle handle);
    // Forgets the path once no record answers for it.
    void dropExpired(const std::string& path);

private:
    std::mutex mutex_;
    std::map<UserFileSystemHandle, std::shared_ptr<Record>> byHandle_;
    std::map<std::string, std::weak_ptr<Record>> byPath_;
};

}  // namespace quorvia
