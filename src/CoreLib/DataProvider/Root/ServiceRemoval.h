#pragma once

#include "CoreLib/DataProvider/Root/KeptNotices.h"
#include "CoreLib/Persistence/ContentKeeper.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvia {

class DBFile;
class DBIFolder;
class DBNode;
class ServiceRegistry;

// The one way a document's placement, a folder or a collection leaves the mirror because the
// service says so (deleted, trashed, erased, removed from a collection, unshared, opted out,
// audited, no longer listed). The content keeper is asked first, before any upload is cancelled
// or conflict unregistered. What it protects stays where the person can reach it, and the
// person is told once with its path: a document whose container stays goes up as a new document
// there; bytes whose containers all leave are set aside as plain files in the kept-files folder
// of the home folder. Everything else leaves through the drive as the service's change, so
// the drive sends nothing back. Main thread.
class ServiceRemoval {
public:
    struct Request {
        std::string tenantID;
        // What leaves, with everything below it.
        std::vector<std::shared_ptr<DBNode>> nodes;
        // Containers leaving the person's view whose own record and folder the caller handles;
        // nothing below them counts as a container that stays.
        std::vector<std::shared_ptr<DBIFolder>> leavingView;
        // For the log and the notice: what the service did ("erased on the service").
        std::string why;
        // Set where the containers that leave stay around what the keeper protects in them (a
        // folder deleted on the service is made again around those files): what the keeper
        // protects stays in place and, when there is any, is handed here, which removes the rest
        // and ends the removal itself (`done` is not called then).
        std::function<void(std::vector<std::shared_ptr<DBFile>> kept)> makeAgainAround = {};
        // A try again of a removal whose failure the person was told of already.
        bool failureTold = false;
    };

    // Tells each noted notice of a set-aside nobody heard yet (a kill cut it short, or no
    // notification server took it): what reached the kept folder. At the start, once notices can
    // be shown, and when a notification server appears. Main thread.
    static void tellPendingNotices(ServiceRegistry& registry);

    // `done` runs once on the main thread, when the drive has echoed the removal. Bytes to be
    // set aside move off the main thread; what could not be set aside stays whole (its record,
    // its place on the drive, the folders above it), the person is told why, and the removal is
    // noted in the data directory to be tried again.
    static void remove(Request request, std::function<void()> done);

    // The noted removals of `tenantID` whose set-aside failed, tried again through `remove`
    // (at the start, and after a later set-aside of that tenant kept bytes). Main thread.
    static void tryAgainNoted(const std::string& tenantID);
    // The files of `tenantID` whose set-aside failed and waits to be tried again.
    static std::vector<std::string> notedFileIDs(const std::string& tenantID);

private:
    friend class RemovalCarrier;
    // One notice of what a removal set aside in `keptIn` and what stays on the drive as new documents.
    // Its note, when it has one, goes once someone heard the notice.
    static void tellKept(ServiceRegistry& registry, const std::string& why, const std::vector<std::string>& setAside,
                         const std::filesystem::path& keptIn, const std::vector<std::shared_ptr<DBFile>>& keptAsNew,
                         const std::optional<KeptNotices::Note>& note);
    // The files that could not be set aside, with the nodes of the removal they left with.
    static void noteForAnotherTry(const std::string& tenantID, const std::vector<std::string>& fileIDs,
                                  const std::vector<std::string>& nodeIDs, const std::string& why);
};

}  // namespace quorvia
