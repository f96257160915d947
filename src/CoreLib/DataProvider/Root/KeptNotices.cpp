/*
 * Keeps each untold notice as a small JSON file in the data directory, in one folder per tenant,
 * beside an in-memory set of the ids whose telling is under way. add writes the file and marks the
 * id, told clears the mark and deletes the file if the notice was heard, and takeUntold walks the
 * folders and hands out, marked, what nobody is telling. The set is not stored, so after a restart
 * the notes still on disk count as untold. Whoever holds a note must end it with told, or it is
 * not offered again in this run.
 */
#include "CoreLib/DataProvider/Root/KeptNotices.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/AtomicFile.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/Uuid.h"

#include <nlohmann/json.hpp>

#include <set>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

// Notes whose telling is under way in this run (a set-aside not ended, a notice not answered):
// the start's or a server's telling leaves them to it.
std::set<std::string>& beingTold()
{
    static std::set<std::string> ids;
    return ids;
}

std::optional<fs::path> folderOf(ServiceRegistry& registry, const std::string& tenantID)
{
    auto data = registry.context()->dataDirectoryURL();
    // The tenant id becomes a folder name, so an id that is not a plain path component gives no
    // folder, and the callers then write and delete nothing.
    if (!data || !PathUtil::isSafePathComponent(tenantID))
        return std::nullopt;
    return *data / KeptNotices::kFolder / tenantID;
}

}  // namespace

std::optional<KeptNotices::Note> KeptNotices::add(ServiceRegistry& registry, const std::string& tenantID,
                                                  const std::string& why, const fs::path& folder)
{
    assertMain();
    auto notes = folderOf(registry, tenantID);
    if (!notes)
        return std::nullopt;
    Note note{tenantID, makeUuid(), why, folder};
    std::error_code ignored;
    // Errors are ignored here because a missing folder makes the write below fail, and that
    // failure is logged.
    fs::create_directories(*notes, ignored);
    fs::permissions(notes->parent_path(), fs::perms::owner_all, ignored);
    const nlohmann::json entry{{"why", why}, {"folder", folder.string()}};
    Error error;
    if (!writeFileAtomically((*notes / (note.id + ".json")).string(), entry.dump(), &error)) {
        QV_LOG_ERROR(kLogContextDataProvider, "Could not note a notice of kept files: {}", error.description());
        return std::nullopt;
    }
    beingTold().insert(note.id);
    return note;
}

void KeptNotices::told(ServiceRegistry& registry, const Note& note, bool heard)
{
    assertMain();
    beingTold().erase(note.id);
    auto notes = folderOf(registry, note.tenantID);
    // Unheard, the file stays while the mark is already gone, so the next takeUntold hands the
    // note out again.
    if (!heard || !notes)
        return;
    std::error_code ignored;
    fs::remove(*notes / (note.id + ".json"), ignored);
    fs::remove(*notes, ignored);  // only when it holds no other note
}

std::vector<KeptNotices::Note> KeptNotices::takeUntold(ServiceRegistry& registry)
{
    assertMain();
    std::vector<Note> untold;
    auto data = registry.context()->dataDirectoryURL();
    if (!data)
        return untold;
    std::error_code error;
    // With the error code a missing folder ends the loop instead of throwing, so a data directory
    // without notes gives an empty list.
    for (fs::directory_iterator tenants(*data / kFolder, error), end; !error && tenants != end; tenants.increment(error)) {
        const std::string tenantID = tenants->path().filename().string();
        std::error_code inner;
        for (fs::directory_iterator it(tenants->path(), inner), last; !inner && it != last; it.increment(inner)) {
            // What a kill left of a note's write (a hidden temporary file) is no note.
            if (it->path().filename().string().starts_with(".")) {
                std::error_code ignored;
                fs::remove(it->path(), ignored);
                continue;
            }
            const std::string id = it->path().stem().string();
            if (it->path().extension() != ".json" || beingTold().contains(id))
                continue;
            auto text = readWholeFile(it->path().string());
            // Parsing without exceptions turns broken text into a discarded value, which is no
            // object: such a file is skipped and left unmarked.
            auto entry = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
            if (!entry.is_object())
                continue;
            beingTold().insert(id);
            untold.push_back({tenantID, id, entry.value("why", ""), fs::path(entry.value("folder", ""))});
        }
    }
    return untold;
}

}  // namespace quorvia
