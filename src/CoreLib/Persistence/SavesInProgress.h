#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace quorvia {

// The drive's saves of content files that have begun changing a file and are not closed yet. A
// file is known by its identity, not its path: its content folder may move to another version
// while a program holds it open. An upload copies a file only while no save of it is in
// progress, so that what it sends is the whole of one closed save. Any thread.
class SavesInProgress {
public:
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        auto operator<=>(const FileIdentity&) const = default;
    };
    static std::optional<FileIdentity> identityOf(int descriptor);
    static std::optional<FileIdentity> identityOf(const std::filesystem::path& file);

    // Called before a save's first change of the file; each begin is ended once, when the
    // save is closed (or its handle released).
    static void begin(const FileIdentity& file);
    static void end(const FileIdentity& file);
    static bool inProgress(const FileIdentity& file);
    // Runs `then` once no save of the file is in progress: at once on this thread when none is,
    // else on the thread that ends the last one, with no lock held.
    static void whenClosed(const FileIdentity& file, std::function<void()> then);

    // Watches a file while it is read: quiet() holds when no save of it was in progress when
    // the watch began, and none has begun since.
    class Watch {
    public:
        explicit Watch(const FileIdentity& file);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        bool quiet() const;

    private:
        FileIdentity file_;
        std::uint64_t begunBefore_ = 0;
        bool savingAtStart_ = false;
    };
};

}  // namespace quorvia
