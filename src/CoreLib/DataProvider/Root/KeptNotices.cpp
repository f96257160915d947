#include "CoreLib/DataProvider/Root/KeptNotices.h"

#include "CoreLib/Base/Alerts.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/AtomicFile.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"
#include "Platform/Uuid.h"

#include <nlohmann/json.hpp>

#include <set>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

// Notes whose telling is under way in this run (a set-aside not ended, a notice not answered):
// the start's or a server's telling leaves them to it. Main thread.
std::set<std::string>& beingTold()
{
    static std::set<std::string> ids;
    return ids;
}

// Notes heard in this run: a look read before their file went does not tell them again. Main thread.
std::set<std::string>& heard()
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

void write(const fs::path& notes, const KeptNotices::Note& note)
{
    std::error_code ignored;
    fs::create_directories(notes, ignored);
    fs::permissions(notes.parent_path(), fs::perms::owner_all, ignored);
    nlohmann::json entry{{"why", note.why}, {"folder", note.folder.string()}};
    if (!note.stays.empty()) {
        entry["stays"] = nlohmann::json::array();
        for (const auto& file : note.stays)
            entry["stays"].push_back({{"name", file.name}, {"path", file.path}});
    }
    Error error;
    if (!writeFileAtomically((notes / (note.id + ".json")).string(), entry.dump(), &error))
        QV_LOG_ERROR(kLogContextDataProvider, "Could not note a notice of kept files: {}", error.description());
}

// The names of the files that reached `folder`: a kill may have cut the set-aside short, and
// the rest, fetched again, is set aside with a notice of its own.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    if (folder.empty())
        return names;
    for (fs::recursive_directory_iterator walk(folder, error), last; !error && walk != last; walk.increment(error))
        if (walk->is_regular_file())
            names.push_back(walk->path().filename().string());
    return names;
}

// Every note of the notes folder, with what reached its folder. Blocks.
std::vector<KeptNotices::Untold> readAll(const fs::path& notes)
{
    std::vector<KeptNotices::Untold> untold;
    std::error_code error;
    for (fs::directory_iterator tenants(notes, error), end; !error && tenants != end; tenants.increment(error)) {
        std::error_code inner;
        for (fs::directory_iterator it(tenants->path(), inner), last; !inner && it != last; it.increment(inner)) {
            // What a kill left of a note's write (a hidden temporary file) is no note.
            if (it->path().filename().string().starts_with(".")) {
                std::error_code ignored;
                fs::remove(it->path(), ignored);
                continue;
            }
            auto read = it->path().extension() == ".json" ? readWholeFile(it->path().string()) : std::nullopt;
            auto entry = read ? nlohmann::json::parse(*read, nullptr, false) : nlohmann::json();
            if (!entry.is_object())
                continue;
            KeptNotices::Note note{tenants->path().filename().string(), it->path().stem().string(), text(entry, "why"),
                                   fs::path(text(entry, "folder")), {}};
            if (const auto stays = entry.find("stays"); stays != entry.end() && stays->is_array())
                for (const auto& file : *stays)
                    if (file.is_object())
                        note.stays.push_back({text(file, "name"), text(file, "path")});
            auto names = namesIn(note.folder);
            untold.push_back({std::move(note), std::move(names)});
        }
    }
    return untold;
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
    registry.setAsideQueue().async([notes = *notes, note] { write(notes, note); });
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
    quorvia::heard().insert(note.id);
    registry.setAsideQueue().async([notes = *notes, id = note.id] {
        std::error_code ignored;
        fs::remove(notes / (id + ".json"), ignored);
        fs::remove(notes, ignored);  // only when it holds no other note
    });
}

void KeptNotices::tellInWindow(ServiceRegistry& registry, const std::vector<Note>& notes, const std::string& title,
                               const std::string& message)
{
    if (notes.empty())
        return;
    for (const auto& note : notes)
        told(registry, note, false);
    auto alerts = registry.alertPresenter();
    if (!alerts)
        return;
    auto request = Alerts::alertRequest(title, message);
    request.identifier = "kept.work";
    request.attachToPopover = false;
    request.key = "kept-notice " + notes.front().id;
    QV_LOG_INFO(kLogContextDataProvider, "No notification server took a notice of kept files: it is shown in a window.");
    alerts->present(request, [registry = registry.weak_from_this(), notes](AlertResponse, const std::string&) {
        if (auto held = registry.lock())
            for (const auto& note : notes)
                told(*held, note, true);
    });
}

void KeptNotices::takeUntold(ServiceRegistry& registry, std::function<void(std::vector<Untold>)> then)
{
    assertMain();
    auto data = registry.context()->dataDirectoryURL();
    if (!data) {
        then({});
        return;
    }
    registry.setAsideQueue().async([notes = *data / kFolder, then = std::move(then)]() mutable {
        auto read = readAll(notes);
        onMain([read = std::move(read), then = std::move(then)]() mutable {
            std::vector<Untold> untold;
            for (auto& each : read)
                if (!heard().contains(each.note.id) && beingTold().insert(each.note.id).second)
                    untold.push_back(std::move(each));
            then(std::move(untold));
        });
    });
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
