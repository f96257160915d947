/*
 * Builds a set of folder lookups that ask a Context afresh at each call, and hands such a set to
 * an object context under a fixed key, by which records fetch it later. Each lookup locks a weak
 * reference first, so a Context that is gone gives an empty answer instead of a dangling access.
 */
#include "CoreLib/Persistence/RecordFolders.h"

#include "CoreLib/Base/Context.h"
#include "CoreLib/Persistence/ToldToContext.h"

namespace quorvia {

namespace {
constexpr const char* kKey = "RecordFolders";
}  // namespace

std::shared_ptr<const RecordFolders> RecordFolders::of(const std::shared_ptr<Context>& context)
{
    auto folders = std::make_shared<RecordFolders>();
    // Held weakly so that lookups kept with a store don't keep the Context alive; each call locks
    // it just for its own duration.
    std::weak_ptr<Context> weak = context;
    folders->downloads = [weak]() -> std::optional<std::filesystem::path> {
        auto owner = weak.lock();
        return owner ? owner->downloadDirectoryURL() : std::nullopt;
    };
    folders->previews = [weak]() -> std::optional<std::filesystem::path> {
        auto owner = weak.lock();
        return owner ? owner->previewsDirectoryURL() : std::nullopt;
    };
    folders->mount = [weak] {
        auto owner = weak.lock();
        return owner ? owner->mountPath() : std::string();
    };
    folders->tenantMount = [weak](const std::string& tenantID) -> std::optional<std::string> {
        auto owner = weak.lock();
        return owner ? owner->mountDirectoryForTenant(tenantID) : std::nullopt;
    };
    folders->cloudView = [weak] {
        auto owner = weak.lock();
        return owner && owner->cloudViewEnabled();
    };
    return folders;
}

const RecordFolders& RecordFolders::of(const ManagedObjectContext* context) { return toldToContext<RecordFolders>(context, kKey); }

void RecordFolders::give(ManagedObjectContext& context, const std::shared_ptr<const RecordFolders>& folders) { tellContext(context, kKey, folders); }

}  // namespace quorvia
