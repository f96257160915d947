/*
 * Words the notice for work kept from a removal, and holds a list on disk of removals whose
 * set-aside failed so that they can be tried again. A removal goes straight on to RemovalCarrier.
 * The list is one JSON array per tenant in a folder of the data directory, which noteForAnotherTry
 * extends, notedFileIDs reads and tryAgainNoted empties before sending its entries through remove
 * again. Notices follow a parallel path: tellKept answers a KeptNotices note as heard or unheard,
 * and tellPendingNotices rebuilds the untold ones from what lies in their folders.
 */
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/ConflictManagerService.h"
#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/DataProvider/Root/KeptNotices.h"
#include "CoreLib/DataProvider/Root/RemovalCarrier.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/DataProvider/Root/UnsentInventory.h"
#include "CoreLib/DataProvider/Root/UnsentSetAside.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/IFolderDao.h"
#include "CoreLib/Persistence/FileDao.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Persistence/UnsentContentMark.h"
#include "Platform/AtomicFile.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/Uuid.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <set>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

// Accepts null, so a failed lookup by identifier can be passed in directly. A file already marked
// for deletion counts as gone and is not removed a second time.
bool stillHeld(const std::shared_ptr<DBFile>& file) { return file && !file->isDeleted() && !file->markedForDeletion(); }

std::optional<fs::path> notesFolder()
{
    auto data = ServiceRegistry::shared().context()->dataDirectoryURL();
    return data ? std::optional(*data / ".set-aside-again") : std::nullopt;
}

std::optional<fs::path> noteOf(const std::string& tenantID)
{
    auto folder = notesFolder();
    // The tenant's identifier becomes a file name, so one that is not a safe path component gets
    // no note at all. Callers take the empty result as nothing noted.
    if (!folder || !PathUtil::isSafePathComponent(tenantID))
        return std::nullopt;
    return *folder / (tenantID + ".json");
}

// The answer is an array in each case, so callers loop over it without checking. A file that
// cannot be read or parsed, or that holds some other JSON value, reads as an empty list.
nlohmann::json readNote(const fs::path& note)
{
    auto text = readWholeFile(note.string());
    if (!text)
        return nlohmann::json::array();
    // With exceptions switched off, a parse error yields a discarded value, which fails the
    // is_array test below instead of throwing.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_array() ? parsed : nlohmann::json::array();
}

// A removal whose set-aside failed, noted by the identifiers of the files that stayed, so that
// it is tried again through the door.
void noteForAnotherTry(const std::string& tenantID, const std::vector<std::string>& fileIDs,
                       const std::vector<std::string>& nodeIDs, const std::string& why)
{
    auto note = noteOf(tenantID);
    if (!note || fileIDs.empty())
        return;
    std::error_code error;
    fs::create_directories(note->parent_path(), error);
    // Applied on each call, so a folder that existed before with wider permissions is narrowed to
    // its owner too. Errors here are not examined: a folder that could not be made shows up as a
    // failed write below.
    fs::permissions(note->parent_path(), fs::perms::owner_all, error);
    auto entries = readNote(*note);
    // Identifiers noted by any earlier entry are left out, so repeated failures do not pile up.
    // With a and b noted, a call for b and c adds an entry for c alone; a call for a and b writes
    // nothing.
    std::set<std::string> noted;
    for (const auto& entry : entries)
        for (const auto& id : entry.value("files", nlohmann::json::array()))
            if (id.is_string())
                noted.insert(id.get<std::string>());
    std::vector<std::string> fresh;
    for (const auto& id : fileIDs)
        if (!noted.contains(id))
            fresh.push_back(id);
    if (fresh.empty())
        return;
    // The nodes the removal named above those files: removed again whole, so that the files
    // are judged as leaving with them.
    entries.push_back({{"why", why}, {"files", fresh}, {"nodes", nodeIDs}});
    // The whole array is written again in one atomic step, so an interrupted write leaves the
    // earlier list readable. A failure is logged and not passed to the caller.
    Error failure;
    if (!writeFileAtomically(note->string(), entries.dump(), &failure))
        QV_LOG_ERROR(kLogContextDataProvider, "The removal ({}) could not be noted to be tried again: {}", why,
                     failure.description());
}

std::string listed(const std::vector<std::string>& names)
{
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "" : ", ") + name;
    return list;
}

std::string filesCounted(std::size_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

// One notice for the whole removal: what was set aside and where, and what stays on the drive
// to go up as a new document; the summary counts each as it is.
// Its note, when it has one, goes once someone heard it.
void tellKept(ServiceRegistry& registry, const std::string& why, const std::vector<std::string>& setAside,
              const fs::path& keptIn, const std::vector<std::shared_ptr<DBFile>>& keptAsNew,
              const std::optional<KeptNotices::Note>& note)
{
    auto notices = registry.uiNotificationManager();
    if (setAside.empty() && keptAsNew.empty()) {
        if (note)
            KeptNotices::told(registry, *note, true);  // nothing to tell
        return;
    }
    // With nothing to show the notice, the note is answered as unheard, which leaves it for
    // tellPendingNotices.
    if (!notices) {
        if (note)
            KeptNotices::told(registry, *note, false);
        return;
    }
    std::vector<std::string> stayed;
    // A set, so that several files in one folder count as one place; the body names the place only
    // when there is exactly one.
    std::set<std::string> places;
    for (const auto& file : keptAsNew) {
        stayed.push_back(file->filename());
        places.insert(PathUtil::stringByDeletingLastPathComponent(file->fullPath()));
    }
    auto held = [&](const std::vector<std::string>& names) {
        return listed(names) + " held changes not yet sent when the service took " + (names.size() == 1 ? "it" : "them") +
               " off this drive (" + why + ")";
    };
    const bool oneStays = stayed.size() == 1;
    const std::string stays = std::string(oneStays ? "stays" : "stay") + " on the drive";
    QVUINotificationManager::KeptWork notice;
    // Two files set aside and one staying give "3 files with changes not yet sent: 2 kept, 1 stays
    // on the drive". Two set aside and none staying give "2 files with changes not yet sent kept".
    const std::string counted = filesCounted(setAside.size() + stayed.size()) + " with changes not yet sent";
    if (stayed.empty())
        notice.summary = counted + " kept";
    else if (setAside.empty())
        notice.summary = counted + " " + stays;
    else
        notice.summary = counted + ": " + std::to_string(setAside.size()) + " kept, " + std::to_string(stayed.size()) + " " + stays;
    std::string body;
    if (!setAside.empty()) {
        body = held(setAside) + ": kept in " + keptIn.string() + ".";
        notice.folder = keptIn.string();
    }
    if (!stayed.empty()) {
        // One folder is named; files in several stay each in its own.
        const std::string where = places.size() == 1 ? " (" + *places.begin() + ")" : std::string();
        body += (body.empty() ? "" : " ") + held(stayed) + (oneStays ? ": it stays where it was" : ": they stay where they were") +
                where + " and go" + (oneStays ? "es up as a new document." : " up as new documents.");
        // The kept-files folder takes precedence. Only when nothing was set aside does the notice
        // point to the folder of the first file that stays, even if others stay elsewhere.
        if (notice.folder.empty())
            notice.folder = PathUtil::stringByDeletingLastPathComponent(keptAsNew.front()->fullPath());
    }
    notice.body = std::move(body);
    // The note is copied into the callback because the answer may come after this function has
    // returned. The registry is held by address only, so it has to live until then.
    if (note)
        notice.answered = [registry = &registry, note = *note](bool heard) { KeptNotices::told(*registry, note, heard); };
    notices->showKept(notice);
}

}  // namespace

void ServiceRemoval::remove(Request request, std::function<void()> done)
{
    RemovalCarrier::carry(std::move(request), std::move(done));
}

void ServiceRemoval::tellKept(ServiceRegistry& registry, const std::string& why, const std::vector<std::string>& setAside,
                              const fs::path& keptIn, const std::vector<std::shared_ptr<DBFile>>& keptAsNew,
                              const std::optional<KeptNotices::Note>& note)
{
    // The qualification is needed: the bare name would find this member first and call itself
    // without end.
    quorvia::tellKept(registry, why, setAside, keptIn, keptAsNew, note);
}

void ServiceRemoval::noteForAnotherTry(const std::string& tenantID, const std::vector<std::string>& fileIDs,
                                       const std::vector<std::string>& nodeIDs, const std::string& why)
{
    quorvia::noteForAnotherTry(tenantID, fileIDs, nodeIDs, why);
}

void ServiceRemoval::tellPendingNotices(ServiceRegistry& registry)
{
    assertMain();
    for (const auto& note : KeptNotices::takeUntold(registry)) {
        // What reached the kept folder before a kill; the rest is where it was, and the removal,
        // fetched again, sets it aside with a notice of its own.
        std::vector<std::string> names;
        std::error_code walkError;
        // A folder that is missing or cannot be opened sets walkError, and the loop does not run.
        // The names then stay empty and tellKept settles the note as having nothing to tell.
        for (fs::recursive_directory_iterator walk(note.folder, walkError), last; !walkError && walk != last;
             walk.increment(walkError))
            if (walk->is_regular_file())
                names.push_back(walk->path().filename().string());
        tellKept(registry, note.why, names, note.folder, {}, note);
    }
}

// Reads the note without changing it, so the identifiers stay listed until tryAgainNoted takes the
// note out.
std::vector<std::string> ServiceRemoval::notedFileIDs(const std::string& tenantID)
{
    std::vector<std::string> ids;
    auto note = noteOf(tenantID);
    if (!note)
        return ids;
    for (const auto& entry : readNote(*note))
        for (const auto& id : entry.value("files", nlohmann::json::array()))
            if (id.is_string())
                ids.push_back(id.get<std::string>());
    return ids;
}

void ServiceRemoval::tryAgainNoted(const std::string& tenantID)
{
    assertMain();
    auto note = noteOf(tenantID);
    std::error_code ignored;
    if (!note || !fs::exists(*note, ignored))
        return;
    // Read into memory before the file goes. Were the old entries still on disk during the tries,
    // noteForAnotherTry would find the same identifiers already noted and add nothing for a
    // renewed failure.
    auto entries = readNote(*note);
    // Taken out before the tries: a try that fails again notes itself anew.
    fs::remove(*note, ignored);
    auto manager = TenantManager::forTenant(tenantID);
    auto dao = manager ? manager->dao() : nullptr;
    // Shared by all entries and by both nodes and files, so an identifier is looked up once in the
    // whole run.
    std::set<std::string> tried;
    for (const auto& entry : entries) {
        std::vector<std::shared_ptr<DBNode>> nodes;
        // Passes over null and deleted nodes, and keeps a node from entering the same request
        // twice.
        auto take = [&](const std::shared_ptr<DBNode>& node) {
            if (node && !node->isDeleted() &&
                std::find(nodes.begin(), nodes.end(), node) == nodes.end())
                nodes.push_back(node);
        };
        for (const auto& id : entry.value("nodes", nlohmann::json::array())) {
            // One removal per node, however often it was noted.
            if (!id.is_string() || !dao || !tried.insert(id.get<std::string>()).second)
                continue;
            // The note does not say which kind of node an identifier belongs to, so it is looked
            // up as a folder first and as a file only when no folder has it.
            if (auto container = dao->iFolder().findByID(id.get<std::string>()))
                take(container);
            else if (auto file = dao->file().findByID(id.get<std::string>()); stillHeld(file))
                take(file);
        }
        // A note without the nodes names the files alone.
        if (nodes.empty())
            for (const auto& id : entry.value("files", nlohmann::json::array())) {
                // Also reached when the noted nodes are all gone or were taken by an earlier
                // entry. If two entries name folder N, the first removes N and the second tries
                // its own files singly.
                if (!id.is_string() || !dao || !tried.insert(id.get<std::string>()).second)
                    continue;
                if (auto file = dao->file().findByID(id.get<std::string>()); stillHeld(file))
                    take(file);
            }
        // Nothing of this entry is left to remove, and since the note is already off the disk, the
        // entry ends here.
        if (nodes.empty())
            continue;
        QV_LOG_INFO(kLogContextDataProvider, "Trying again a removal of {} item(s) whose set-aside failed.", nodes.size());
        // The empty third field means that no container is leaving the view separately. The
        // wording after it stands in for an entry that has no reason stored.
        Request request{tenantID, std::move(nodes), {}, entry.value("why", std::string("removed on the service"))};
        // The person heard of this failure the first time, so the carrier is told that before the
        // request is handed over.
        request.failureTold = true;
        remove(std::move(request), [] {});
    }
}

}  // namespace quorvia
