#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvia {

enum class FileType { Regular, Directory };

// The attribute dictionary of an item on the drive. Every key is optional: handlers answer the
// keys they know, and a set-attributes call carries only the keys that the caller changes.
struct FileAttributes {
    using Date = std::chrono::system_clock::time_point;

    std::optional<FileType> type;                  // NSFileType
    std::optional<int64_t> size;                   // NSFileSize
    std::optional<Date> modificationDate;          // NSFileModificationDate
    std::optional<Date> creationDate;              // NSFileCreationDate
    std::optional<uint32_t> posixPermissions;      // NSFilePosixPermissions
    std::optional<uint32_t> ownerAccountID;        // NSFileOwnerAccountID
    std::optional<uint32_t> groupOwnerAccountID;   // NSFileGroupOwnerAccountID

    bool empty() const;
    // "{NSFileSize: 12, NSFileModificationDate: 2026-12-14 09:00:00 +0000}" for log lines.
    std::string description() const;
};

// Totals of the drive as a whole (NSFileSystemSize, NSFileSystemFreeSize), in bytes.
struct FileSystemAttributes {
    int64_t size = 0;
    int64_t freeSize = 0;
};

}  // namespace quorvia
