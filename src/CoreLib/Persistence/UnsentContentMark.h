#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvia {

// In a file's content folder from the moment the drive took new bytes of it (a close after
// writes, a save renamed over it) until an upload that read those bytes has succeeded. The
// change that sends them waits in memory until the command queue archives it; a crash in that
// window leaves the bytes on the drive, and the mark is how the next start finds them. Each
// write holds a new token, so an upload removes only the mark that stood when it took the
// bytes, never one that a later save wrote. A dot name: the cache's sweeps pass it by.
class UnsentContentMark {
public:
    static constexpr const char* kName = ".unsent-content";
    static constexpr const char* kRefusedName = ".unsent-content-refused";

    // Marks the folder with a new token; whether the mark is on the disk.
    static bool write(const std::filesystem::path& dataDirectory);
    // Whether the folder carries the mark, in whatever shape: its presence is the signal, and a
    // mark whose token cannot be read still counts. Every reader of the mark asks this. Any thread.
    static bool present(const std::filesystem::path& dataDirectory);
    // The token of the folder's mark; empty when there is none (or it cannot be read).
    static std::string token(const std::filesystem::path& dataDirectory);
    // Removes the mark if it still holds `token`; an empty token removes nothing.
    static void removeIfUnchanged(const std::filesystem::path& dataDirectory, const std::string& token);
    // The service refused the bytes the mark stands for for good: they stay protected, and go
    // again at the next save (whose mark replaces this one), not at every start. Only when the
    // mark still holds `token`.
    // Any thread: a refusal of bytes a later save replaced does not count.
    static void markRefused(const std::filesystem::path& dataDirectory, const std::string& token);
    static bool refused(const std::filesystem::path& dataDirectory);
    // Removes the mark whatever it holds (the bytes it stood for were given up).
    static void remove(const std::filesystem::path& dataDirectory);
    // The names of the folders of `downloads` that hold a mark.
    static std::vector<std::string> markedFolders(const std::filesystem::path& downloads);
};

}  // namespace quorvia
