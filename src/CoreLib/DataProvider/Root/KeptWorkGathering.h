#pragma once

#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/DataProvider/Root/KeptNotices.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvia {

class ServiceRegistry;

// The kept-work notices of a tenant's removals, gathered while something holds them and told as
// one notice when the last hold goes. The timeline holds them for the entries of one fetched
// batch: the service erases a folder's documents before the folder, each an entry of its own,
// and the person is told of the erase once, each file named once. Without a hold a removal is
// told at once. The notes of what is gathered stay until that one notice is heard, so a kill
// before it is told loses nothing. Main thread.
class KeptWorkGathering {
public:
    // What one removal kept: the files set aside in `keptIn` (by the path each had on the drive),
    // and the files that stay on the drive and go up as new documents.
    struct Part {
        std::string why;
        std::filesystem::path keptIn;
        std::vector<KeptNotices::File> setAside;
        std::vector<KeptNotices::File> stays;
    };

    // The gathering of one tenant's notices: while a hold lives they are gathered, and when the
    // last one goes they are told. Made on the main thread; it may end on any (the telling hops
    // to the main thread).
    class Hold {
    public:
        Hold() = default;
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        friend class KeptWorkGathering;
        std::vector<Part> parts_;
        std::vector<KeptNotices::Note> notes_;
    };
    // The tenant's gathering, joined when one is under way.
    static std::shared_ptr<Hold> hold(const std::string& tenantID);

    // `part`'s notice with its notes: gathered while the tenant's notices are held, else told now.
    static void tell(ServiceRegistry& registry, const std::string& tenantID, Part part,
                     std::vector<KeptNotices::Note> notes);
    // One notice of `parts` now; its notes go once someone heard it (at once when it has
    // nothing to tell).
    static void tellNow(ServiceRegistry& registry, const std::vector<Part>& parts, std::vector<KeptNotices::Note> notes);

    // The words of one notice of `parts`, in their order: each file named once, where it is last
    // (a file that stayed and was set aside later is named as kept); the summary counts them, and
    // the notice opens the first kept folder, else the folder of the first file that stays.
    static QVUINotificationManager::KeptWork words(const std::vector<Part>& parts);
    // Whether `parts` name any file.
    static bool namesAny(const std::vector<Part>& parts);
};

}  // namespace quorvia
