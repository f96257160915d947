#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvia {

// A private copy of the bytes an upload sends, taken once when the upload takes them and only
// between two saves of the file, never while one is being written: its length and digest are
// those of the body, whatever the drive writes to the file meanwhile (a save during a retry's
// wait or while the body streams goes up with the next upload). A clone of the file where the
// file system shares blocks, a copy otherwise.
class UploadSnapshot {
public:
    struct Taken {
        std::filesystem::path path;
        std::int64_t size = 0;
        std::string md5;
    };
    // Copies `content` into `folder` (made when missing) under a new name; none when the file
    // cannot be read, kept changing while it was copied, or a save of it on the drive is not
    // closed yet. Any thread.
    static std::optional<Taken> take(const std::filesystem::path& content, const std::filesystem::path& folder);
    // A save of `content` on the drive has begun and is not closed yet.
    static bool beingSaved(const std::filesystem::path& content);
    // The folder of the data directory that holds them; every snapshot there is removed at the
    // first call of a process (no upload of an earlier run reads them).
    static std::optional<std::filesystem::path> folder();
    static void remove(const std::filesystem::path& snapshot);
};

}  // namespace quorvia
