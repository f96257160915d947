#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class Context;
class ManagedObjectContext;

// Where the records of one store find the files they name: the downloaded content and the
// previews below the data folder, and the drive's folder; and whether the drive shows the
// records it has no content of (its cloud view). Whoever opens the store gives them; each is
// asked at every use, since the drive may move, the data folder be made anew and the cloud view
// be switched.
struct RecordFolders {
    std::function<std::optional<std::filesystem::path>()> downloads;
    std::function<std::optional<std::filesystem::path>()> previews;
    std::function<std::string()> mount;
    // A tenant's folder on the drive: none while the tenant has no safe name there.
    std::function<std::optional<std::string>(const std::string& tenantID)> tenantMount;
    std::function<bool()> cloudView;

    // The folders `context` knows; each answers nothing once it is gone.
    static std::shared_ptr<const RecordFolders> of(const std::shared_ptr<Context>& context);
    // The folders given to the store `context` works on; ones that answer nothing when none were.
    static const RecordFolders& of(const ManagedObjectContext* context);
    // Called while the store is opened, before its contexts are shared.
    static void give(ManagedObjectContext& context, const std::shared_ptr<const RecordFolders>& folders);

    std::optional<std::filesystem::path> downloadsFolder() const { return downloads ? downloads() : std::nullopt; }
    std::optional<std::filesystem::path> previewsFolder() const { return previews ? previews() : std::nullopt; }
    std::string mountFolder() const { return mount ? mount() : std::string(); }
    std::optional<std::string> tenantMountFolder(const std::string& tenantID) const
    {
        return tenantMount ? tenantMount(tenantID) : std::nullopt;
    }
    bool cloudViewEnabled() const { return cloudView && cloudView(); }
};

}  // namespace quorvia
