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
    if (!data || !PathUtil::isSafePathComponent(tenantID))
        return std::nullopt;
    return *data / KeptNotices::kFolder / tenantID;
}

// A note's text field; a note damaged by hand reads as empty rather than stopping the telling.
std::string text(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<KeptNotices::Note> KeptNotices::add(ServiceRegistry& registry, const std::string& tenantID,
                                                  const std::string& why, const fs::path& folder,
                                                  const std::vector<File>& stays)
{
    assertMain();
    auto notes = folderOf(registry, tenantID);
    if (!notes)
        return std::nullopt;
    Note note{tenantID, makeUuid(), why, folder, stays};
    std::error_code ignored;
    fs::create_directories(*notes, ignored);
    fs::permissions(notes->parent_path(), fs::perms::owner_all, ignored);
    nlohmann::json entry{{"why", why}, {"folder", folder.string()}};
    if (!stays.empty()) {
        entry["stays"] = nlohmann::json::array();
        for (const auto& file : stays)
            entry["stays"].push_back({{"name", file.name}, {"path", file.path}});
    }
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
            auto read = readWholeFile(it->path().string());
            auto entry = read ? nlohmann::json::parse(*read, nullptr, false) : nlohmann::json();
            if (!entry.is_object())
                continue;
            std::vector<File> stays;
            if (const auto listed = entry.find("stays"); listed != entry.end() && listed->is_array())
                for (const auto& file : *listed)
                    if (file.is_object())
                        stays.push_back({text(file, "name"), text(file, "path")});
            beingTold().insert(id);
            untold.push_back({tenantID, id, text(entry, "why"), fs::path(text(entry, "folder")), std::move(stays)});
        }
    }
    return untold;
}

void KeptNotices::forgetDriveNotes(const fs::path& dataDirectory)
{
    std::vector<fs::path> forgotten;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dataDirectory / kFolder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file() || it->path().extension() != ".json")
            continue;
        auto read = readWholeFile(it->path().string());
        auto entry = read ? nlohmann::json::parse(*read, nullptr, false) : nlohmann::json();
        if (entry.is_object() && text(entry, "folder").empty())
            forgotten.push_back(it->path());
    }
    for (const auto& note : forgotten) {
        std::error_code ignored;
        fs::remove(note, ignored);
    }
    // A tenant's folder left without notes goes, so that an empty notes folder is not spared.
    for (fs::directory_iterator tenants(dataDirectory / kFolder, error), end; !error && tenants != end; tenants.increment(error)) {
        std::error_code ignored;
        if (tenants->is_directory() && fs::is_empty(tenants->path(), ignored) && !ignored)
            fs::remove(tenants->path(), ignored);
    }
}

}  // namespace quorvia
