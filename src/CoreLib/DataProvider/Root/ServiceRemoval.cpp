#include "CoreLib/DataProvider/Root/ServiceRemoval.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/ConflictManagerService.h"
#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/DataProvider/Root/DriveEcho.h"
#include "CoreLib/DataProvider/Root/KeptNotices.h"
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

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <set>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

bool live(const std::shared_ptr<DBFile>& file) { return file && !file->isDeleted() && !file->markedForDeletion(); }

// Files whose bytes a removal is setting aside now (main thread): another removal leaves them
// to it.
std::set<const DBFile*>& inFlight()
{
    static std::set<const DBFile*> files;
    return files;
}

// The folder of the kept-files folder that mirrors where `file` was on the drive.
fs::path keptFolderOf(const DBFile& file, const fs::path& base, const std::string& tenantID)
{
    return base / UnsentInventory::keptBelow(file, tenantID);
}

std::optional<fs::path> notesFolder()
{
    auto data = ServiceRegistry::shared().context()->dataDirectoryURL();
    return data ? std::optional(*data / ".set-aside-again") : std::nullopt;
}

std::optional<fs::path> noteOf(const std::string& tenantID)
{
    auto folder = notesFolder();
    if (!folder || !PathUtil::isSafePathComponent(tenantID))
        return std::nullopt;
    return *folder / (tenantID + ".json");
}

nlohmann::json readNote(const fs::path& note)
{
    auto text = readWholeFile(note.string());
    if (!text)
        return nlohmann::json::array();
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
    fs::permissions(note->parent_path(), fs::perms::owner_all, error);
    auto entries = readNote(*note);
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
    Error failure;
    if (!writeFileAtomically(note->string(), entries.dump(), &failure))
        QV_LOG_ERROR(kLogContextDataProvider, "The removal ({}) could not be noted to be tried again: {}", why,
                     failure.description());
}

// Whether every one of `fileIDs` is in the tenant's note already.
bool allNoted(const std::string& tenantID, const std::vector<std::string>& fileIDs)
{
    auto note = noteOf(tenantID);
    if (!note)
        return false;
    std::set<std::string> noted;
    for (const auto& entry : readNote(*note))
        for (const auto& id : entry.value("files", nlohmann::json::array()))
            if (id.is_string())
                noted.insert(id.get<std::string>());
    return std::all_of(fileIDs.begin(), fileIDs.end(), [&](const auto& id) { return noted.contains(id); });
}

// Where the not-kept bytes of `results` stay, in words.
std::string stayWords(const ContentKeeper::SetAsideOutcome& outcome)
{
    for (const auto& result : outcome.results)
        if (!result.kept())
            return result.whyNot;
    return {};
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
              const std::optional<KeptNotices::Note>& note = std::nullopt)
{
    auto notices = registry.uiNotificationManager();
    if (setAside.empty() && keptAsNew.empty()) {
        if (note)
            KeptNotices::told(registry, *note, true);  // nothing to tell
        return;
    }
    if (!notices) {
        if (note)
            KeptNotices::told(registry, *note, false);
        return;
    }
    std::vector<std::string> stayed;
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
        if (notice.folder.empty())
            notice.folder = PathUtil::stringByDeletingLastPathComponent(keptAsNew.front()->fullPath());
    }
    notice.body = std::move(body);
    if (note)
        notice.answered = [registry = &registry, note = *note](bool heard) { KeptNotices::told(*registry, note, heard); };
    notices->showKept(notice);
}

}  // namespace

void ServiceRemoval::remove(Request request, std::function<void()> done)
{
    assertMain();
    auto manager = TenantManager::forTenant(request.tenantID);
    auto dao = manager ? manager->dao() : nullptr;
    if (!dao) {
        done();
        return;
    }
    auto& registry = ServiceRegistry::shared();
    auto drive = registry.vfs();

    std::set<const DBNode*> leaving;
    std::vector<std::shared_ptr<DBFile>> files;
    auto take = [&](const std::shared_ptr<DBNode>& node) {
        if (!node || !leaving.insert(node.get()).second)
            return;
        if (auto file = std::dynamic_pointer_cast<DBFile>(node))
            files.push_back(file);
    };
    auto takeBelow = [&](const std::shared_ptr<DBNode>& node) {
        take(node);
        if (auto container = std::dynamic_pointer_cast<DBIFolder>(node))
            for (const auto& below : container->nodesRecursive())
                take(below);
    };
    for (const auto& node : request.nodes)
        takeBelow(node);
    for (const auto& container : request.leavingView)
        takeBelow(container);
    auto gone = [&](const DBNode* node) { return leaving.count(node) > 0; };

    // The keeper first: nothing has been cancelled, unregistered or marked yet.
    auto effects = SyncStatusEffects::forTenant(request.tenantID, registry);
    auto conflicts = manager->conflictManager();
    std::set<const DBNode*> keptInPlace;
    std::vector<std::shared_ptr<DBFile>> toSetAside;
    std::set<const DBDocument*> asked;
    std::vector<std::shared_ptr<DBFile>> keptAsNew;
    for (const auto& file : files) {
        if (!live(file))
            continue;
        if (inFlight().contains(file.get())) {
            keptInPlace.insert(file.get());
            continue;
        }
        auto parent = file->parent();
        const bool containerStays = (parent && !gone(parent.get())) || request.makeAgainAround;
        auto document = file->document();
        if (!document) {
            if (!ContentKeeper::holdsUnsent(*file))
                continue;
            if (containerStays) {
                // Made on the drive: it stays and goes up as a new document, and the notice names it.
                keptInPlace.insert(file.get());
                keptAsNew.push_back(file);
            } else
                toSetAside.push_back(file);
            continue;
        }
        if (!asked.insert(document.get()).second)
            continue;
        // The person's own delete of it is under way: that is theirs to finish.
        if (drive && drive->hasDeleteRequestForDocument(document->entityID()))
            continue;
        // Shown elsewhere on the drive: the document and its bytes live on there.
        const auto placements = document->files();
        if (std::any_of(placements.begin(), placements.end(),
                        [&](const auto& other) { return live(other) && other->visible() && !gone(other.get()); }))
            continue;
        if (!ContentKeeper::holdsUnsent(*document))
            continue;
        if (!containerStays) {
            toSetAside.push_back(file);
            continue;
        }
        auto kept = ContentKeeper::keepAsNewDocument(document, *dao, effects, conflicts.get());
        if (!kept) {
            // It could not become a file of its own there: a plain copy beside the drive.
            toSetAside.push_back(file);
            continue;
        }
        keptInPlace.insert(kept.get());
        keptAsNew.push_back(kept);
        // Its placements leave with this removal; the record of the document has no file left.
        const auto left = document->files();
        if (std::none_of(left.begin(), left.end(), live))
            dao->document().deleteObject(document, false);
    }

    if (toSetAside.empty()) {
        tellKept(registry, request.why, {}, {}, keptAsNew);
        finish(std::move(request), std::move(files), std::move(keptInPlace), {}, std::move(done));
        return;
    }
    auto folder = registry.context()->makeKeptFilesFolder("removed on the service");
    const fs::path base = folder ? *folder / UnsentInventory::tenantFolderName(request.tenantID) : fs::path();
    // Noted before the first byte moves: a kill before the person is told tells it at the start.
    const auto note = folder ? KeptNotices::add(registry, request.tenantID, request.why, base) : std::nullopt;
    std::vector<ContentKeeper::SetAsideItem> items;
    std::vector<std::shared_ptr<DBFile>> moving, stays;
    for (const auto& file : toSetAside) {
        auto item = folder ? ContentKeeper::setAsideItemOf(*file, keptFolderOf(*file, *folder, request.tenantID)) : std::nullopt;
        if (item) {
            items.push_back(std::move(*item));
            moving.push_back(file);
            inFlight().insert(file.get());
        } else if (folder) {
            // No bytes of it on the disk (a set-aside cut short by a kill moved them already, or
            // a change only waits for them): nothing to keep, so nothing holds the removal.
            continue;
        } else {
            stays.push_back(file);
        }
    }
    // Off the main thread: the drive and the window answer while the bytes move.
    ContentKeeper::setAsideInTurn(
        std::move(items), base,
        [request = std::move(request), files = std::move(files), keptInPlace = std::move(keptInPlace), moving,
         stays = std::move(stays), folder, keptAsNew = std::move(keptAsNew), note,
         done = std::move(done)](ContentKeeper::SetAsideOutcome outcome) mutable {
            for (const auto& file : moving)
                inFlight().erase(file.get());
            auto& registry = ServiceRegistry::shared();
            auto manager = TenantManager::forTenant(request.tenantID);
            auto conflicts = manager ? manager->conflictManager() : nullptr;
            std::vector<std::string> names;
            for (std::size_t i = 0; i < moving.size() && i < outcome.results.size(); ++i) {
                const auto& file = moving[i];
                if (!outcome.results[i].kept()) {
                    stays.push_back(file);
                    continue;
                }
                names.push_back(file->filename());
                auto document = file->document();
                if (document && document->hasConflict() && conflicts)
                    conflicts->unregisterConflictForDocument(*document);
                // Its row in the transfer list says where the bytes are, not that the upload failed.
                registry.notificationCenter().post(kFtmUploadSetAsideNotification,
                                                   {{"fileMID", file->objectID()},
                                                    {kUserInfoTenantID, request.tenantID},
                                                    {"filename", file->filename()},
                                                    {"keptIn", outcome.results[i].keptAt->parent_path().string()}});
                if (auto transfers = registry.fileTransferManager())
                    transfers->cancelTransfersFor(file);
            }
            auto notices = registry.uiNotificationManager();
            if (!names.empty())
                QV_LOG_INFO(kLogContextDataProvider,
                            "{} file(s) holding bytes the service has not got were set aside in {} ({}).", names.size(),
                            X(outcome.folder.string()), request.why);
            tellKept(registry, request.why, names, outcome.folder, keptAsNew, note);
            if (names.empty() && folder) {
                std::error_code ignored;
                fs::remove_all(*folder, ignored);  // made for this removal, holds nothing
            }
            // Kept bytes show that the cause may have passed: what failed before is tried again.
            if (!names.empty())
                onMain([tenantID = request.tenantID] { tryAgainNoted(tenantID); });
            if (!stays.empty()) {
                std::vector<std::string> ids, roots;
                std::string list;
                for (const auto& file : stays) {
                    ids.push_back(file->entityID());
                    list += (list.empty() ? "" : ", ") + file->filename();
                    // The node of the request the file left with: itself, or a container above it.
                    const auto ancestors = file->ancestors();
                    for (const auto& node : request.nodes) {
                        const bool holds = node.get() == file.get() ||
                                           std::any_of(ancestors.begin(), ancestors.end(),
                                                       [&](const auto& above) { return above.get() == node.get(); });
                        if (holds && std::find(roots.begin(), roots.end(), node->entityID()) == roots.end()) {
                            roots.push_back(node->entityID());
                            break;
                        }
                    }
                }
                const std::string why = folder ? stayWords(outcome) : "no folder for kept files could be made";
                QV_LOG_ERROR(kLogContextDataProvider,
                             "{} file(s) holding bytes the service has not got could not be set aside ({}): {}; they "
                             "stay where they were and are tried again later.",
                             stays.size(), request.why, why);
                // Told once: a file noted already (a later removal of the same, a try again) was told of.
                const bool toldBefore = request.failureTold || allNoted(request.tenantID, ids);
                noteForAnotherTry(request.tenantID, ids, roots, request.why);
                // Tried again when room may be back, not only at the next start.
                if (!toldBefore)
                    UnsentSetAside::watchWhileWaiting(registry);
                if (notices && !toldBefore)
                    notices->show(list + " held changes not yet sent when the service took " +
                                  (stays.size() == 1 ? "it" : "them") + " off this drive (" + request.why +
                                  "), and could not be set aside: " + why + ". " +
                                  (stays.size() == 1 ? "It stays" : "They stay") +
                                  " where it was on the drive and is tried again later.");
            }
            finish(std::move(request), std::move(files), std::move(keptInPlace), std::move(stays), std::move(done));
        });
}

void ServiceRemoval::finish(Request request, std::vector<std::shared_ptr<DBFile>> files,
                            std::set<const DBNode*> keptInPlace, std::vector<std::shared_ptr<DBFile>> stays,
                            std::function<void()> done)
{
    assertMain();
    auto manager = TenantManager::forTenant(request.tenantID);
    auto dao = manager ? manager->dao() : nullptr;
    if (!dao) {
        done();
        return;
    }
    auto& registry = ServiceRegistry::shared();
    auto drive = registry.vfs();
    // What could not be set aside stays whole: its record, its place on the drive and the
    // folders above it.
    std::set<const DBNode*> staying, above;
    for (const auto& file : stays) {
        if (!live(file))
            continue;
        staying.insert(file.get());
        keptInPlace.insert(file.get());
        for (const auto& container : file->ancestors())
            if (container)
                above.insert(container.get());
    }

    if (request.makeAgainAround) {
        // What the keeper protects now holds no document: the files kept and those made on the drive.
        std::vector<std::shared_ptr<DBFile>> kept;
        for (const auto& file : files)
            if (live(file) && (staying.contains(file.get()) || (!file->document() && ContentKeeper::holdsUnsent(*file))))
                kept.push_back(file);
        if (!kept.empty()) {
            request.makeAgainAround(std::move(kept));
            return;
        }
    }

    // A container above what stays is not removed itself: what else it holds leaves instead.
    std::vector<std::shared_ptr<DBNode>> nodes;
    std::function<void(const std::shared_ptr<DBNode>&)> expand = [&](const std::shared_ptr<DBNode>& node) {
        if (!node)
            return;
        if (!above.contains(node.get())) {
            nodes.push_back(node);
            return;
        }
        if (auto container = std::dynamic_pointer_cast<DBIFolder>(node))
            for (const auto& child : container->children())
                expand(child);
    };
    for (const auto& node : request.nodes)
        expand(node);

    // The rest leaves through the drive as the service's change, or from the mirror alone
    // where the drive does not show it (or is not mounted).
    const bool mounted = drive && drive->mounted();
    std::vector<DriveEcho::Step> steps;
    bool deleted = false;
    for (const auto& node : nodes) {
        if (!node || node->isDeleted() || keptInPlace.contains(node.get()))
            continue;
        auto file = std::dynamic_pointer_cast<DBFile>(node);
        if (file && file->markedForDeletion())
            continue;
        if (!mounted || !node->visible()) {
            const auto relativePath = node->relativePath();
            dao->node().deleteObject(node, false);
            deleted = true;
            if (drive)
                drive->resetIndexForPrefix(PathUtil::stringByDeletingLastPathComponent(relativePath));
            continue;
        }
        DriveEcho::Step step{node, DriveEcho::Operation::Remove, node->fullPath(), {}, {}, {}};
        if (auto container = std::dynamic_pointer_cast<DBIFolder>(node))
            for (const auto& below : container->nodesRecursive())
                if (below && !keptInPlace.contains(below.get()))
                    step.alsoMarked.push_back(below);
        steps.push_back(std::move(step));
    }
    if (deleted)
        dao->save();
    if (steps.empty()) {
        done();
        return;
    }
    const std::string why = request.why;
    std::vector<ObjectID> echoed;
    for (const auto& step : steps)
        echoed.push_back(step.node->objectID());
    // What the drive did not show (already gone from it) reached no handler of the drive: its
    // record, still marked, leaves the mirror once the echo has ended.
    auto settle = [tenantID = request.tenantID, echoed, done = std::move(done)] {
        auto manager = TenantManager::forTenant(tenantID);
        auto dao = manager ? manager->dao() : nullptr;
        auto context = dao ? dao->moc() : nullptr;
        bool deleted = false;
        for (const auto& id : echoed)
            if (auto node = std::dynamic_pointer_cast<DBNode>(context ? context->objectWithID(id) : nullptr);
                node && !node->isDeleted() && node->timelineDeleted()) {
                dao->node().deleteObject(node, false);
                deleted = true;
            }
        if (deleted)
            dao->save();
        done();
    };
    DriveEcho::perform(
        request.tenantID, std::move(steps),
        [why](const std::string& error) { QV_LOG_ERROR(kLogContextDataProvider, "Error removing ({}): {}", why, error); },
        // The drive's queue reports the end; what follows touches the mirror.
        [settle = std::move(settle)] { onMain(settle); });
}

void ServiceRemoval::tellPendingNotices(ServiceRegistry& registry)
{
    assertMain();
    for (const auto& note : KeptNotices::takeUntold(registry)) {
        // What reached the kept folder before a kill; the rest is where it was, and the removal,
        // fetched again, sets it aside with a notice of its own.
        std::vector<std::string> names;
        std::error_code walkError;
        for (fs::recursive_directory_iterator walk(note.folder, walkError), last; !walkError && walk != last;
             walk.increment(walkError))
            if (walk->is_regular_file())
                names.push_back(walk->path().filename().string());
        tellKept(registry, note.why, names, note.folder, {}, note);
    }
}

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
    auto entries = readNote(*note);
    // Taken out before the tries: a try that fails again notes itself anew.
    fs::remove(*note, ignored);
    auto manager = TenantManager::forTenant(tenantID);
    auto dao = manager ? manager->dao() : nullptr;
    std::set<std::string> tried;
    for (const auto& entry : entries) {
        std::vector<std::shared_ptr<DBNode>> nodes;
        auto take = [&](const std::shared_ptr<DBNode>& node) {
            if (node && !node->isDeleted() &&
                std::find(nodes.begin(), nodes.end(), node) == nodes.end())
                nodes.push_back(node);
        };
        for (const auto& id : entry.value("nodes", nlohmann::json::array())) {
            // One removal per node, however often it was noted.
            if (!id.is_string() || !dao || !tried.insert(id.get<std::string>()).second)
                continue;
            if (auto container = dao->iFolder().findByID(id.get<std::string>()))
                take(container);
            else if (auto file = dao->file().findByID(id.get<std::string>()); live(file))
                take(file);
        }
        // A note without the nodes names the files alone.
        if (nodes.empty())
            for (const auto& id : entry.value("files", nlohmann::json::array())) {
                if (!id.is_string() || !dao || !tried.insert(id.get<std::string>()).second)
                    continue;
                if (auto file = dao->file().findByID(id.get<std::string>()); live(file))
                    take(file);
            }
        if (nodes.empty())
            continue;
        QV_LOG_INFO(kLogContextDataProvider, "Trying again a removal of {} item(s) whose set-aside failed.", nodes.size());
        Request request{tenantID, std::move(nodes), {}, entry.value("why", std::string("removed on the service"))};
        request.failureTold = true;
        remove(std::move(request), [] {});
    }
}

}  // namespace quorvia
