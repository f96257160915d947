#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class ServiceRegistry;

// The notes of kept-work notices nobody has heard yet, in the data directory: one file per note,
// added before the first byte of a set-aside moves and removed only once someone heard the notice
// (a notification server took it, or the person saw it in a window). A kill, or a desktop with no
// notification server, leaves the note to be told again at the next start or when a server
// appears. Each note is added and removed on its own, so no note is ever written over another.
// Main thread.
class KeptNotices {
public:
    static constexpr const char* kFolder = ".kept-notices";

    struct Note {
        std::string tenantID;
        std::string id;
        std::string why;                  // what the service did, for the words
        std::filesystem::path folder;     // what reached it is what the notice tells
    };

    // A new note, being told from now on by whoever added it; none when it could not be written.
    static std::optional<Note> add(ServiceRegistry& registry, const std::string& tenantID, const std::string& why,
                                   const std::filesystem::path& folder);
    // The telling of `note` ended: heard, the note goes; else it waits for the next start or server.
    static void told(ServiceRegistry& registry, const Note& note, bool heard);
    // The notes nobody is telling now, each marked as being told by the caller.
    static std::vector<Note> takeUntold(ServiceRegistry& registry);
};

}  // namespace quorvia
