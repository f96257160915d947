/*
 * Keeps a JSON array per tenant of removals to repeat, each entry holding a reason, the files and
 * the nodes. Recording reads the whole array, appends an entry for the files not yet listed and
 * writes it back. Retrying empties the note first, then turns the entries into node lists and
 * hands each to ServiceRemoval, sharing one set of tried identifiers across all entries. An absent
 * or unreadable note counts as empty.
 */
#include "CoreLib/DataProvider/Root/FailedSetAsideNotes.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/FileDao.h"
#include "CoreLib/Persistence/IFolderDao.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/AtomicFile.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <set>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

// A file marked for deletion counts as gone, just like a missing or deleted record, so it is not
// removed a second time.
bool stillHeld(const std::shared_ptr<DBFile>& file) { return file && !file->isDeleted() && !file->markedForDeletion(); }

// The tenant's identifier becomes a file name, so one that is not a safe path component gives no
// path and cannot lead outside the folder. Callers treat a missing path as having no note. Tenant
// "t1" maps to ".set-aside-again/t1.json" in the data directory.
std::optional<fs::path> noteOf(const std::string& tenantID)
{
    auto data = ServiceRegistry::shared().context()->dataDirectoryURL();
    if (!data || !PathUtil::isSafePathComponent(tenantID))
        return std::nullopt;
    return *data / ".set-aside-again" / (tenantID + ".json");
}

// Parsing runs without exceptions: broken text gives a discarded value, which is not an array and
// so ends as an empty one.
nlohmann::json readNote(const fs::path& note)
{
    auto text = readWholeFile(note.string());
    auto parsed = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    return parsed.is_array() ? parsed : nlohmann::json::array();
}

// The identifiers an entry of a note lists under `key`.
std::vector<std::string> idsOf(const nlohmann::json& entry, const char* key)
{
    // A missing key gives an empty list, and items that are not strings are skipped.
    std::vector<std::string> ids;
    for (const auto& id : entry.value(key, nlohmann::json::array()))
        if (id.is_string())
            ids.push_back(id.get<std::string>());
    return ids;
}

}  // namespace

void FailedSetAsideNotes::note(const std::string& tenantID, const std::vector<std::string>& fileIDs,
                               const std::vector<std::string>& nodeIDs, const std::string& why)
{
    auto note = noteOf(tenantID);
    if (!note || fileIDs.empty())
        return;
    std::error_code error;
    fs::create_directories(note->parent_path(), error);
    // Keeps the folder to its owner. Errors of these two steps are not examined; an unusable
    // folder shows when the note is written.
    fs::permissions(note->parent_path(), fs::perms::owner_all, error);
    auto entries = readNote(*note);
    std::set<std::string> noted;
    for (const auto& entry : entries)
        for (auto& id : idsOf(entry, "files"))
            noted.insert(std::move(id));
    std::vector<std::string> fresh;
    // With "a" and "b" noted already, a call with "b" and "c" adds an entry for "c" alone. If
    // nothing is new, the note is not rewritten.
    std::copy_if(fileIDs.begin(), fileIDs.end(), std::back_inserter(fresh), [&](const auto& id) { return !noted.contains(id); });
    if (fresh.empty())
        return;
    // The nodes the removal named above those files: removed again whole, so that the files
    // are judged as leaving with them.
    entries.push_back({{"why", why}, {"files", fresh}, {"nodes", nodeIDs}});
    // The write covers the old entries along with the new one. A failure is logged and not
    // returned, so the caller does not learn of it.
    Error failure;
    if (!writeFileAtomically(note->string(), entries.dump(), &failure))
        QV_LOG_ERROR(kLogContextDataProvider, "The removal ({}) could not be noted to be tried again: {}", why,
                     failure.description());
}

std::vector<std::string> FailedSetAsideNotes::fileIDs(const std::string& tenantID)
{
    std::vector<std::string> ids;
    auto note = noteOf(tenantID);
    for (const auto& entry : note ? readNote(*note) : nlohmann::json::array())
        for (auto& id : idsOf(entry, "files"))
            ids.push_back(std::move(id));
    return ids;
}

void FailedSetAsideNotes::tryAgain(const std::string& tenantID)
{
    assertMain();
    auto note = noteOf(tenantID);
    std::error_code ignored;
    if (!note || !fs::exists(*note, ignored))
        return;
    // Read into memory before the file is removed, as the loop below works from this copy.
    auto entries = readNote(*note);
    // Taken out before the tries: a try that fails again notes itself anew.
    fs::remove(*note, ignored);
    auto manager = TenantManager::forTenant(tenantID);
    auto dao = manager ? manager->dao() : nullptr;
    // Shared by all entries, so an identifier named in several of them is looked up once.
    std::set<std::string> tried;
    // One removal per node, however often it was noted: a container, else a file still held.
    auto nodesNamed = [&](const std::vector<std::string>& ids) {
        std::vector<std::shared_ptr<DBNode>> nodes;
        for (const auto& id : ids) {
            if (!dao || !tried.insert(id).second)
                continue;
            // An identifier is tried as a container first and as a file only if no container has
            // it. A file must still be held, while a container need only not be deleted.
            std::shared_ptr<DBNode> node = dao->iFolder().findByID(id);
            if (auto file = node ? nullptr : dao->file().findByID(id); stillHeld(file))
                node = file;
            if (node && !node->isDeleted() && std::find(nodes.begin(), nodes.end(), node) == nodes.end())
                nodes.push_back(node);
        }
        return nodes;
    };
    for (const auto& entry : entries) {
        // Also empty when the nodes are gone or were tried for an earlier entry. If two entries
        // name node "n" with files "f1" and "f2", the first removes "n" and the second falls back
        // to looking up "f2".
        auto nodes = nodesNamed(idsOf(entry, "nodes"));
        // A note without the nodes names the files alone.
        if (nodes.empty())
            nodes = nodesNamed(idsOf(entry, "files"));
        if (nodes.empty())
            continue;
        QV_LOG_INFO(kLogContextDataProvider, "Trying again a removal of {} item(s) whose set-aside failed.", nodes.size());
        ServiceRemoval::Request request{tenantID, std::move(nodes), {}, entry.value("why", std::string("removed on the service"))};
        request.failureTold = true;
        ServiceRemoval::remove(std::move(request), [] {});
    }
}

}  // namespace quorvia
