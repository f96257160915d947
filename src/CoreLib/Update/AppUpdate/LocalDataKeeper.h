#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvia {

// What the start-up steps may do with local data. The preferences that record which steps ran
// live apart from the data directory: when they are lost (a user resetting the application's
// settings), the steps of a first installation meet a data directory that may still hold work
// the service never received. Such a directory, store or command archive is kept and used; one
// holding nothing unsent is set aside under a dated name beside it instead of being removed.
class LocalDataKeeper {
public:
    // Unsent: commands in the archive, content saved on the drive and marked as not yet sent
    // (refused for good or not), a file made on the drive without a document, a folder or
    // collection without a server identifier, an unresolved conflict, or a file whose bytes the
    // service refused for good, in any tenant store of the folder. An
    // archive or store that cannot be read (not ours, or of an earlier model, which the resync
    // steps exist to replace) holds nothing that could be sent; that is logged.
    static bool holdsUnsentWork(const std::filesystem::path& dataDirectory);
    static bool archiveHoldsCommands(const std::filesystem::path& archive);
    static bool storeHoldsUnsentWork(const std::filesystem::path& tenantStore);

    // Renames `folder` to "<name>.set-aside-<UTC time>" beside it and writes that to the system
    // log with `reason`, and holds a notice with the new path for the person (shown once, at the
    // next mount); the new path, or nothing when there was nothing to move or the move failed
    // (logged too).
    static std::optional<std::filesystem::path> setAside(const std::filesystem::path& folder, const std::string& reason);
};

}  // namespace quorvia
