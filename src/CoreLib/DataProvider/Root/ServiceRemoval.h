#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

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
    };

    // The folder of the data directory where a set-aside's notice waits until it is told.
    static constexpr const char* kPendingNoticesFolder = ".kept-notices";

    // `done` runs once on the main thread, when the drive has echoed the removal.
    static void remove(Request request, std::function<void()> done);

    // Tells, once, each notice of a set-aside that a kill cut short (what reached the kept
    // folder); at the start, once notices can be shown. Main thread.
    static void tellPendingNotices(ServiceRegistry& registry);

    // Before a sign-out the person did not choose removes the data folder: every file of every
    // tenant whose content the keeper protects (unsent or refused bytes, the person's side of an
    // open conflict, a file made on the drive) is copied to a new private folder of the
    // kept-files folder, outside the data folder. The folder, or none when nothing was unsent.
    static std::optional<std::filesystem::path> setAsideEverythingUnsent(ServiceRegistry& registry, const std::string& why);

    // Before a store that will not name them any more replaces the tenant's (a repair): every file
    // made on the drive of `tenantID` that the service never took (refused for good, or left
    // without a change by a crash) is copied to a new `label` folder of the kept-files folder, and
    // the person is told once with its path. The folder, or none when there was nothing to keep.
    static std::optional<std::filesystem::path> setAsideNewFiles(ServiceRegistry& registry, const std::string& tenantID,
                                                                 const std::string& label);
};

}  // namespace quorvia
