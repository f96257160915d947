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
// file system shares blocks, a copy otherwise. Without room for a copy the file itself is sent:
// only its digest is taken, and the upload compares it with the file once the bytes went.
class UploadSnapshot {
public:
    struct Taken {
        std::filesystem::path path;  // the copy, or the file itself when `copy` is false
        std::int64_t size = 0;
        std::string md5;
        bool copy = true;
        std::int64_t modified = 0;  // the file's modification (nanoseconds) when it was read
    };
    enum class Outcome {
        Taken,       // `taken` holds them
        BeingSaved,  // a save of the file on the drive is not closed yet
        Changing,    // it kept changing while it was read
        Unreadable,  // `reason` says why
    };
    struct Result {
        Outcome outcome = Outcome::Changing;
        std::optional<Taken> taken;
        std::string reason;
    };
    // Copies `content` into `folder` (made when missing) under a new name, or, when the copy
    // would leave the disk short of room (`kReserveBytes`, or a twentieth of the disk), takes only
    // the digest of the file itself. Any thread.
    static Result take(const std::filesystem::path& content, const std::filesystem::path& folder);
    // The digest and size of `content` as it is now, read between two saves; what `take` gives
    // without room for a copy. Any thread.
    static Result digestInPlace(const std::filesystem::path& content);
    // The same bytes as `taken` (size, modification and digest): the file did not change since.
    static bool stillHolds(const std::filesystem::path& content, const Taken& taken);
    static constexpr std::uintmax_t kReserveBytes = 64ull << 20;
    // A save of `content` on the drive has begun and is not closed yet.
    static bool beingSaved(const std::filesystem::path& content);
    // The folder of the data directory that holds them; every snapshot there is removed at the
    // first call of a process (no upload of an earlier run reads them).
    static std::optional<std::filesystem::path> folder();
    // Removes a copy, soon and off the calling thread; the file itself stays.
    static void discard(const Taken& taken);
    static void remove(const std::filesystem::path& snapshot);
};

}  // namespace quorvia
