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
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/AtomicFile.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/Uuid.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

bool live(const std::shared_ptr<DBFile>& file) { return file && !file->isDeleted() && !file->markedForDeletion(); }

// The folder of the kept-files folder that mirrors where `file` was on the drive.
fs::path keptFolderOf(const DBFile& file, const fs::path& base)
{
    fs::path folder = base;
    for (const auto& container : file.ancestors())
        if (container && PathUtil::isSafePathComponent(container->filename()))
            folder /= container->filename();
    return folder;
}

std::string tenantName(const std::string& tenantID)
{
    auto general = GeneralStore::daoOf(ServiceRegistry::shared());
    auto tenant = general ? general->tenant().findByID(tenantID) : nullptr;
    const std::string name = tenant ? tenant->name() : std::string();
    return PathUtil::isSafePathComponent(name) ? name : tenantID;
}

// A set-aside's notice waits in the data directory from before the first byte moves until
// the person has been told: a kill in between tells it at the next start.
std::optional<fs::path> pendingNoticesOf(ServiceRegistry& registry, const std::string& tenantID)
{
    auto data = registry.context()->dataDirectoryURL();
    if (!data || !PathUtil::isSafePathComponent(tenantID))
        return std::nullopt;
    return *data / ServiceRemoval::kPendingNoticesFolder / (tenantID + ".json");
}

nlohmann::json readPending(const fs::path& file)
{
    auto text = readWholeFile(file.string());
    auto pending = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json::array();
    return pending.is_array() ? pending : nlohmann::json::array();
}

void writePending(const fs::path& file, const nlohmann::json& pending)
{
    std::error_code ignored;
    if (pending.empty()) {
        fs::remove(file, ignored);
        return;
    }
    fs::create_directories(file.parent_path(), ignored);
    Error error;
    if (!writeFileAtomically(file.string(), pending.dump(), &error))
        QV_LOG_ERROR(kLogContextDataProvider, "Could not note a notice of kept files: {}", error.description());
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
// to go up as a new document.
void tellKept(ServiceRegistry& registry, const std::string& why, const std::vector<std::string>& setAside,
              const fs::path& keptIn, const std::vector<std::shared_ptr<DBFile>>& keptAsNew)
{
    auto notices = registry.uiNotificationManager();
    if (!notices || (setAside.empty() && keptAsNew.empty()))
        return;
    std::vector<std::string> stayed;
    for (const auto& file : keptAsNew)
        stayed.push_back(file->filename());
    QVUINotificationManager::KeptWork notice;
    notice.summary = filesCounted(setAside.size() + stayed.size()) + " with changes not yet sent kept";
    std::string body = "The service took them off this drive (" + why + ").";
    if (!setAside.empty()) {
        body += " " + listed(setAside) + ": kept in " + keptIn.string() + ".";
        notice.folder = keptIn.string();
    }
    if (!stayed.empty()) {
        const std::string where = PathUtil::stringByDeletingLastPathComponent(keptAsNew.front()->fullPath());
        const bool one = stayed.size() == 1;
        body += " " + listed(stayed) + (one ? ": stays" : ": stay") + " where " + (one ? "it was" : "they were") + " (" +
                where + ") and go" + (one ? "es" : "") + " up as " + (one ? "a new document." : "new documents.");
        if (notice.folder.empty())
            notice.folder = where;
    }
    notice.body = std::move(body);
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
        auto parent = file->parent();
        const bool containerStays = (parent && !gone(parent.get())) || request.makeAgainAround;
        auto document = file->document();
        if (!document) {
            if (!ContentKeeper::holdsUnsent(*file))
                continue;
            if (containerStays)
                keptInPlace.insert(file.get());
            else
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

    std::vector<std::string> names;
    fs::path base;
    auto folder = toSetAside.empty() ? std::nullopt : registry.context()->makeKeptFilesFolder("removed on the service");
    const auto pendingFile = folder ? pendingNoticesOf(registry, request.tenantID) : std::nullopt;
    const std::string noticeID = makeUuid();
    if (folder) {
        base = *folder / tenantName(request.tenantID);
        if (pendingFile) {
            auto pending = readPending(*pendingFile);
            pending.push_back({{"id", noticeID}, {"why", request.why}, {"folder", base.string()}});
            writePending(*pendingFile, pending);
        }
        for (const auto& file : toSetAside) {
            auto document = file->document();
            auto copy = ContentKeeper::setAside(*file, keptFolderOf(*file, base), file->filename());
            if (!copy) {
                // The content stays in the data folder, where the keeper keeps protecting it.
                QV_LOG_ERROR(kLogContextDataProvider, "{} could not be set aside; its content stays.", X(file->filename()));
                continue;
            }
            names.push_back(file->filename());
            if (document && document->hasConflict() && conflicts)
                conflicts->unregisterConflictForDocument(*document);
            // Its row in the transfer list says where the bytes are, not that the upload failed.
            registry.notificationCenter().post(kFtmUploadSetAsideNotification,
                                               {{"fileMID", file->objectID()},
                                                {kUserInfoTenantID, request.tenantID},
                                                {"filename", file->filename()},
                                                {"keptIn", copy->parent_path().string()}});
            if (auto transfers = registry.fileTransferManager())
                transfers->cancelTransfersFor(file);
        }
        if (!names.empty())
            QV_LOG_INFO(kLogContextDataProvider, "{} file(s) holding bytes the service has not got were set aside in {} ({}).",
                        names.size(), X(base.string()), request.why);
    }
    tellKept(registry, request.why, names, base, keptAsNew);
    if (pendingFile) {
        nlohmann::json left = nlohmann::json::array();
        for (auto& entry : readPending(*pendingFile))
            if (entry.value("id", "") != noticeID)
                left.push_back(std::move(entry));
        writePending(*pendingFile, left);
    }

    if (request.makeAgainAround) {
        // What the keeper protects now holds no document: the files kept and those made on the drive.
        std::vector<std::shared_ptr<DBFile>> kept;
        for (const auto& file : files)
            if (live(file) && !file->document() && ContentKeeper::holdsUnsent(*file))
                kept.push_back(file);
        if (!kept.empty()) {
            request.makeAgainAround(std::move(kept));
            return;
        }
    }

    // The rest leaves through the drive as the service's change, or from the mirror alone
    // where the drive does not show it (or is not mounted).
    const bool mounted = drive && drive->mounted();
    std::vector<DriveEcho::Step> steps;
    bool deleted = false;
    for (const auto& node : request.nodes) {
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
    auto data = registry.context()->dataDirectoryURL();
    if (!data)
        return;
    std::error_code error;
    for (fs::directory_iterator it(*data / kPendingNoticesFolder, error), end; !error && it != end; it.increment(error)) {
        const fs::path file = it->path();
        if (file.extension() != ".json")
            continue;
        for (const auto& entry : readPending(file)) {
            const fs::path folder = entry.value("folder", "");
            // What reached the kept folder before the kill; the rest is where it was, and the
            // removal, fetched again, sets it aside with a notice of its own.
            std::vector<std::string> names;
            std::error_code walkError;
            for (fs::recursive_directory_iterator walk(folder, walkError), last; !walkError && walk != last;
                 walk.increment(walkError))
                if (walk->is_regular_file())
                    names.push_back(walk->path().filename().string());
            if (!names.empty())
                tellKept(registry, entry.value("why", ""), names, folder, {});
        }
        fs::remove(file, error);
    }
}

std::optional<fs::path> ServiceRemoval::setAsideEverythingUnsent(ServiceRegistry& registry, const std::string& why)
{
    assertMain();
    std::vector<std::pair<std::string, std::shared_ptr<DBFile>>> unsent;
    for (const auto& [tenantID, service] : registry.tenants()) {
        auto manager = std::dynamic_pointer_cast<TenantManager>(service);
        auto dao = manager ? manager->dao() : nullptr;
        if (!dao)
            continue;
        for (const auto& document : dao->document().findAll()) {
            if (!document || !ContentKeeper::holdsUnsent(*document))
                continue;
            std::shared_ptr<DBFile> shown;
            for (const auto& file : document->files())
                if (file && (!shown || (file->visible() && !shown->visible())))
                    shown = file;
            if (shown)
                unsent.emplace_back(tenantID, shown);
        }
        for (const auto& file : dao->file().regularWithoutDocument())
            if (file && ContentKeeper::holdsUnsent(*file))
                unsent.emplace_back(tenantID, file);
    }
    if (unsent.empty())
        return std::nullopt;
    auto folder = registry.context()->makeKeptFilesFolder("signed out");
    if (!folder)
        return std::nullopt;
    std::size_t kept = 0;
    for (const auto& [tenantID, file] : unsent)
        if (ContentKeeper::setAside(*file, keptFolderOf(*file, *folder / tenantName(tenantID)), file->filename()))
            ++kept;
    QV_LOG_INFO(kLogContextDataProvider, "{} of {} file(s) holding bytes the service has not got were set aside in {} ({}).",
                kept, unsent.size(), X(folder->string()), why);
    return folder;
}

std::optional<fs::path> ServiceRemoval::setAsideNewFiles(ServiceRegistry& registry, const std::string& tenantID,
                                                        const std::string& label)
{
    assertMain();
    auto manager = TenantManager::forTenant(tenantID, registry);
    auto dao = manager ? manager->dao() : nullptr;
    if (!dao)
        return std::nullopt;
    std::vector<std::shared_ptr<DBFile>> unsent;
    for (const auto& file : dao->file().regularWithoutDocument())
        if (file && ContentKeeper::holdsUnsent(*file))
            unsent.push_back(file);
    if (unsent.empty())
        return std::nullopt;
    auto folder = registry.context()->makeKeptFilesFolder(label);
    if (!folder)
        return std::nullopt;
    std::vector<std::string> names;
    for (const auto& file : unsent)
        if (ContentKeeper::setAside(*file, keptFolderOf(*file, *folder / tenantName(tenantID)), file->filename()))
            names.push_back(file->filename());
    QV_LOG_INFO(kLogContextDataProvider, "{} of {} new file(s) the service never took were set aside in {} ({}).",
                names.size(), unsent.size(), X(folder->string()), label);
    if (names.empty())
        return std::nullopt;
    if (auto notices = registry.uiNotificationManager())
        notices->show(std::to_string(names.size()) + " file(s) not on the service (" + names.front() +
                      (names.size() > 1 ? ", …" : "") + ") were kept in " + folder->string() + ".");
    return folder;
}

}  // namespace quorvia
