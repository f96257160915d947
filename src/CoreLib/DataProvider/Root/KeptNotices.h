#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class ServiceRegistry;

// The notes of kept-work notices nobody has heard yet, in the data directory: one file per note,
// added before the first byte of a set-aside moves, or when files that stay on the drive are to be
// told of, and removed only once someone heard the notice (a notification server took it, or the
// person saw it in a window). A kill, or a desktop with no
// notification server, leaves the note to be told again at the next start or when a server
// appears. Each note is added and removed on its own, so no note is ever written over another.
// The note files are written, read and removed on the registry's set-aside queue, in turn with
// the moves they note; which notes are being told is known on the main thread. Main thread.
class KeptNotices {
public:
    static constexpr const char* kFolder = ".kept-notices";

    // A file the notice names, by its name and the path it has (or had) on the drive.
    struct File {
        std::string name;
        std::string path;
    };
    struct Note {
        std::string tenantID;
        std::string id;
        std::string why;                  // what the service did, for the words
        std::filesystem::path folder;     // what reached it is what the notice tells; may be empty
        std::vector<File> stays;          // files that stay on the drive and go up as new documents
    };
    // A note nobody is telling, with the names of the files that reached its folder.
    struct Untold {
        Note note;
        std::vector<std::string> names;
    };

    // A new note, being told from now on by whoever added it; none without a data directory.
    // Its file is written on the set-aside queue, ahead of any move queued there after this call.
    static std::optional<Note> add(ServiceRegistry& registry, const std::string& tenantID, const std::string& why,
                                   const std::filesystem::path& folder, const std::vector<File>& stays = {});
    // The telling of `note` ended: heard, the note goes; else it waits for the next start or server.
    static void told(ServiceRegistry& registry, const Note& note, bool heard);
    // No notification server took the notice of `notes`: a window tells it, and the person's
    // answer to that window is hearing it. Until then the notes wait as ones nobody heard (a
    // server that appears tells them too); a window of the same notes replaces the one still open.
    static void tellInWindow(ServiceRegistry& registry, const std::vector<Note>& notes, const std::string& title,
                             const std::string& message);
    // The notes nobody is telling now, read with their folders on the set-aside queue; `then` gets
    // them on the main thread, each marked as being told by it.
    static void takeUntold(ServiceRegistry& registry, std::function<void(std::vector<Untold>)> then);
    // Removes the notes that name no kept folder, only files on the drive: a sign-out empties the
    // drive, and their words would no longer be true. Blocks; the notes are in `dataDirectory`.
    static void forgetDriveNotes(const std::filesystem::path& dataDirectory);
};

}  // namespace quorvia
