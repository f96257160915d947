/*
 * Carries out removals the service asked for while keeping bytes it has not got. gather builds a
 * table of the nodes concerned, and RemovalPlan decides from it in two rounds: doFirst keeps files
 * as new documents or sets them aside, then doThen tells the person, notes retries and has
 * removeRest delete what is left. nodes_, input_.nodes and listed_ share one index, by which
 * actions name their nodes. State is touched on the main thread; the moving of bytes runs on the
 * set-aside queue, between setAside and afterMoves.
 */
#include "CoreLib/DataProvider/Root/RemovalCarrier.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/ConflictManagerService.h"
#include "CoreLib/Base/Services/FileTransferService.h"
#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/DataProvider/Root/DriveEcho.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/DataProvider/Root/UnsentSetAside.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/SerialQueue.h"

#include <algorithm>
#include <set>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

using Kind = RemovalPlan::Action::Kind;

bool live(const std::shared_ptr<DBFile>& file) { return file && !file->isDeleted() && !file->markedForDeletion(); }

// Files whose bytes a removal is setting aside now (main thread): another removal leaves them
// to it.
std::set<const DBFile*>& inFlight()
{
    // The raw pointers serve as identities only. They stay valid because the carrier that inserted
    // them holds the files in nodes_ and is itself held by the closure waiting for the moves,
    // which ends in afterMoves erasing them.
    static std::set<const DBFile*> files;
    return files;
}

std::shared_ptr<DAOTenant> daoOf(const std::string& tenantID)
{
    auto manager = TenantManager::forTenant(tenantID);
    return manager ? manager->dao() : nullptr;
}

// What the drive did not show (already gone from it) reached no handler of the drive: its
// record, still marked, leaves the mirror once the echo has ended.
void settleEcho(const std::string& tenantID, const std::vector<ObjectID>& echoed, const std::function<void()>& done)
{
    auto dao = daoOf(tenantID);
    auto context = dao ? dao->moc() : nullptr;
    bool deleted = false;
    // The nodes are looked up again by id because the drive's handlers may have deleted them
    // meanwhile. A node that is gone or no longer marked is left alone, and done runs even when
    // the tenant's store is gone.
    for (const auto& id : echoed)
        if (auto node = std::dynamic_pointer_cast<DBNode>(context ? context->objectWithID(id) : nullptr);
            node && !node->isDeleted() && node->timelineDeleted()) {
            dao->node().deleteObject(node, false);
            deleted = true;
        }
    if (deleted)
        dao->save();
    done();
}

// Where the not-kept bytes of an outcome stay, in words.
std::string stayWords(const ContentKeeper::SetAsideOutcome& outcome)
{
    // The first failure speaks for all of them; when everything was kept the result is empty.
    for (const auto& result : outcome.results)
        if (!result.kept())
            return result.whyNot;
    return {};
}

}  // namespace

void RemovalCarrier::setAsideInTurn(ServiceRegistry& registry, std::vector<ContentKeeper::SetAsideItem> items,
                                    fs::path folder, std::function<void(ContentKeeper::SetAsideOutcome)> done)
{
    // The closure owns the keeper, the items and the folder, so nothing it uses depends on the
    // caller still being there when the queue gets to it.
    registry.setAsideQueue().async([keeper = ContentKeeper::of(registry).shared_from_this(), items = std::move(items),
                                    folder = std::move(folder), done = std::move(done)]() mutable {
        auto outcome = keeper->setAside(items, folder);
        // The outcome goes back to the main thread, so done may touch records and the carrier's
        // state.
        onMain([outcome = std::move(outcome), done = std::move(done)]() mutable { done(std::move(outcome)); });
    });
}

RemovalCarrier::RemovalCarrier(ServiceRemoval::Request request, std::function<void()> done)
    : request_(std::move(request)), done_(std::move(done))
{
}

void RemovalCarrier::carry(ServiceRemoval::Request request, std::function<void()> done, UnsentInventory::Lookup lookUp)
{
    assertMain();
    // Without a store there is no mirror to remove from, and the caller still gets its done.
    if (!daoOf(request.tenantID)) {
        done();
        return;
    }
    auto carrier = std::make_shared<RemovalCarrier>(std::move(request), std::move(done));
    // The request has been moved into the carrier, so the tenant id must be read from there. A
    // lookup given by the caller replaces the usual one.
    carrier->gather(lookUp ? lookUp : UnsentInventory::lookUpIn(ServiceRegistry::shared(), carrier->request_.tenantID));
    carrier->doFirst(RemovalPlan::first(carrier->input_));
}

std::optional<std::size_t> RemovalCarrier::indexOf(const DBNode* node) const
{
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].get() == node)
            return i;
    return std::nullopt;
}

std::shared_ptr<DBFile> RemovalCarrier::fileAt(std::size_t index) const
{
    return std::dynamic_pointer_cast<DBFile>(nodes_[index]);
}

RemovalPlan::Node RemovalCarrier::nodeFor(const std::shared_ptr<DBNode>& node, bool root,
                                          const UnsentInventory::Lookup& lookUp)
{
    RemovalPlan::Node row;
    row.root = root;
    row.deleted = node->isDeleted();
    row.visible = node->visible();
    // The empty entry is added before any early return, so that listed_ keeps one entry per row
    // and the shared index holds for folders and skipped files too.
    listed_.emplace_back();
    auto file = std::dynamic_pointer_cast<DBFile>(node);
    if (!file)
        return row;
    row.file = true;
    row.markedForDeletion = file->markedForDeletion();
    row.inFlight = inFlight().contains(file.get());
    // A file already going, or one whose bytes another removal is moving, is not looked up: its
    // row says nothing unsent, and inFlight tells the plan why.
    if (!row.live() || row.inFlight)
        return row;
    if (auto document = file->document()) {
        row.document = document->entityID();
        auto drive = ServiceRegistry::shared().vfs();
        row.ownDeleteWaits = drive && drive->hasDeleteRequestForDocument(document->entityID());
        // This counts every live file of the document: with three files, one of them marked for
        // deletion, the count is 2.
        for (const auto& placement : document->files())
            row.livePlacements += live(placement) ? 1 : 0;
    }
    listed_.back() = lookUp(file);
    row.unsent = listed_.back() ? std::optional(listed_.back()->where) : std::nullopt;
    // Unsent changes and bytes on disk are separate facts: a listing without pieces is still
    // unsent but offers nothing to move.
    row.bytesOnDisk = listed_.back() && !listed_.back()->pieces.empty();
    return row;
}

void RemovalCarrier::gather(const UnsentInventory::Lookup& lookUp)
{
    auto take = [&](const std::shared_ptr<DBNode>& node, bool root) {
        // The first listing of a node wins, which keeps overlapping requests from giving it two
        // rows. A node taken as part of an earlier container keeps root false even if the request
        // also names it.
        if (node && !indexOf(node.get())) {
            nodes_.push_back(node);
            input_.nodes.push_back(nodeFor(node, root, lookUp));
        }
    };
    auto takeBelow = [&](const std::shared_ptr<DBNode>& node, bool root) {
        take(node, root);
        if (auto container = std::dynamic_pointer_cast<DBIFolder>(node))
            for (const auto& below : container->nodesRecursive())
                take(below, false);
    };
    for (const auto& node : request_.nodes)
        takeBelow(node, true);
    for (const auto& container : request_.leavingView)
        takeBelow(container, false);
    // Parents are resolved after both loops, because a node's parent may be listed later than the
    // node itself.
    placeInTable();
    auto drive = ServiceRegistry::shared().vfs();
    input_.makeAgainAround = static_cast<bool>(request_.makeAgainAround);
    input_.mounted = drive && drive->mounted();
    input_.failureTold = request_.failureTold;
}

// Each node's parent in the table, and what only the whole table tells: whether a shown
// placement of a file's document stays on the drive.
void RemovalCarrier::placeInTable()
{
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        auto parent = nodes_[i]->parent();
        // Three cases: no parent gives kNone, a listed parent gives its index, and a parent
        // outside the table gives kStays. If folder A is row 0 with b.txt in it and A's own parent
        // is not listed, A gets kStays and b.txt gets 0.
        input_.nodes[i].parent = !parent ? RemovalPlan::kNone : indexOf(parent.get()).value_or(RemovalPlan::kStays);
        auto file = fileAt(i);
        auto document = file && input_.nodes[i].unsent ? file->document() : nullptr;
        if (!document)
            continue;
        // Only a visible, live placement outside the table counts, since the listed ones may go
        // with this same removal.
        for (const auto& other : document->files())
            if (live(other) && other->visible() && !indexOf(other.get()))
                input_.nodes[i].shownElsewhere = true;
    }
}

void RemovalCarrier::doFirst(const std::vector<Action>& actions)
{
    std::vector<std::size_t> toSetAside;
    for (const auto& action : actions) {
        // Read before the switch, so every action of the first round must name at least one node;
        // for the kinds that keep or move bytes that node must be a file.
        const auto index = action.nodes.front();
        switch (action.kind) {
        case Kind::LeaveToOtherRemoval:
            outcome_.keptInPlace.insert(index);
            break;
        case Kind::StayAsNewDocument:
            outcome_.keptInPlace.insert(index);
            outcome_.keptAsNew.insert(index);
            keptAsNew_.push_back(fileAt(index));
            break;
        case Kind::KeepAsNewDocument:
            keepAsNew(action, toSetAside);
            break;
        case Kind::SetAside:
            toSetAside.push_back(index);
            break;
        default:
            break;
        }
    }
    // With nothing to move the second round runs within this call. Otherwise it waits for
    // afterMoves, and the mirror may change in between.
    if (toSetAside.empty()) {
        doThen(RemovalPlan::then(input_, outcome_));
        return;
    }
    setAside(toSetAside);
}

void RemovalCarrier::keepAsNew(const Action& action, std::vector<std::size_t>& toSetAside)
{
    const auto index = action.nodes.front();
    auto manager = TenantManager::forTenant(request_.tenantID);
    auto dao = manager ? manager->dao() : nullptr;
    auto document = fileAt(index)->document();
    auto effects = SyncStatusEffects::forTenant(request_.tenantID, ServiceRegistry::shared());
    auto conflicts = manager ? manager->conflictManager() : nullptr;
    auto kept = dao ? ContentKeeper::of(ServiceRegistry::shared()).keepAsNewDocument(document, *dao, effects, conflicts.get())
                    : nullptr;
    if (!kept) {
        // It could not become a file of its own there: a plain copy beside the drive.
        if (action.orSetAside)
            toSetAside.push_back(index);
        return;
    }
    // The kept file may already have a row, which must then be marked as kept for the second
    // round. One outside the table has no row and is just remembered for the notice.
    if (auto at = indexOf(kept.get())) {
        outcome_.keptInPlace.insert(*at);
        outcome_.keptAsNew.insert(*at);
    }
    keptAsNew_.push_back(kept);
    if (action.documentGoes)
        dao->document().deleteObject(document, false);
}

void RemovalCarrier::setAside(const std::vector<std::size_t>& files)
{
    auto& registry = ServiceRegistry::shared();
    madeFolder_ = registry.context()->makeKeptFilesFolder("removed on the service");
    if (!madeFolder_) {
        // Without a folder nothing is moved: the files count as not kept, and the second round
        // decides on them as after a failed move.
        outcome_.notKept = files;
        whyNotKept_ = "no folder for kept files could be made";
        doThen(RemovalPlan::then(input_, outcome_));
        return;
    }
    const fs::path base = *madeFolder_ / UnsentInventory::tenantFolderName(request_.tenantID);
    // Noted before the first byte moves: a kill before the person is told tells it at the start.
    note_ = KeptNotices::add(registry, request_.tenantID, request_.why, base);
    std::vector<ContentKeeper::SetAsideItem> items;
    for (auto index : files) {
        // Both lines rely on a listing with at least one piece, which is what nodeFor records as
        // bytesOnDisk; an action for a row without it would read past an empty value.
        const auto& item = *listed_[index];
        const auto& piece = item.pieces.front();
        items.push_back({piece.name, piece.from, item.content, *madeFolder_ / piece.below});
        // Marked while still on the main thread, before the queue gets the items, so a removal
        // that starts during the move finds the file taken and leaves it alone.
        inFlight().insert(fileAt(index).get());
    }
    // Off the main thread: the drive and the window answer while the bytes move.
    setAsideInTurn(registry, std::move(items), base,
                   [carrier = shared_from_this(), files](ContentKeeper::SetAsideOutcome outcome) {
                       // The items were added in the order of files, and afterMoves relies on that
                       // to match results to rows. The captured carrier keeps itself and its nodes
                       // alive until then.
                       carrier->afterMoves(files, outcome);
                   });
}

void RemovalCarrier::afterMoves(const std::vector<std::size_t>& moved, const ContentKeeper::SetAsideOutcome& outcome)
{
    auto& registry = ServiceRegistry::shared();
    auto manager = TenantManager::forTenant(request_.tenantID);
    auto conflicts = manager ? manager->conflictManager() : nullptr;
    for (std::size_t i = 0; i < moved.size(); ++i) {
        auto file = fileAt(moved[i]);
        // The mark goes whether or not the move succeeded; otherwise later removals would leave
        // the file to one that has ended.
        inFlight().erase(file.get());
        // Results are matched by position, and a missing one counts as a failure: with three files
        // and two results the third is not kept, so its bytes are not taken for moved.
        if (i >= outcome.results.size() || !outcome.results[i].kept()) {
            outcome_.notKept.push_back(moved[i]);
            continue;
        }
        setAsideNames_.push_back(file->filename());
        auto document = file->document();
        if (document && document->hasConflict() && conflicts)
            conflicts->unregisterConflictForDocument(*document);
        // Its row in the transfer list says where the bytes are, not that the upload failed.
        registry.notificationCenter().post(kFtmUploadSetAsideNotification,
                                           {{"fileMID", file->objectID()},
                                            {kUserInfoTenantID, request_.tenantID},
                                            {"filename", file->filename()},
                                            {"keptIn", outcome.results[i].keptAt->parent_path().string()}});
        // Transfers are cancelled after the notification, so the reason has been posted before the
        // upload is stopped.
        if (auto transfers = registry.fileTransferManager())
            transfers->cancelTransfersFor(file);
    }
    keptIn_ = outcome.folder;
    whyNotKept_ = stayWords(outcome);
    // The second round sees both sides of a mixed outcome: of three files with one failure,
    // keptAny is true and notKept holds one index.
    outcome_.keptAny = !setAsideNames_.empty();
    if (outcome_.keptAny)
        QV_LOG_INFO(kLogContextDataProvider, "{} file(s) holding bytes the service has not got were set aside in {} ({}).",
                    setAsideNames_.size(), X(outcome.folder.string()), request_.why);
    doThen(RemovalPlan::then(input_, outcome_));
}

void RemovalCarrier::doThen(const std::vector<Action>& actions)
{
    auto& registry = ServiceRegistry::shared();
    for (const auto& action : actions) {
        // The two removing kinds fall to the default here and are handled by removeRest after the
        // loop, so telling and noting come before anything leaves the mirror.
        switch (action.kind) {
        case Kind::TellKept:
            ServiceRemoval::tellKept(registry, request_.why, setAsideNames_, keptIn_, keptAsNew_, note_);
            if (setAsideNames_.empty() && madeFolder_) {
                std::error_code ignored;
                fs::remove_all(*madeFolder_, ignored);  // made for this removal, holds nothing
            }
            break;
        case Kind::TryAgainNoted:
            onMain([tenantID = request_.tenantID] { ServiceRemoval::tryAgainNoted(tenantID); });
            break;
        case Kind::NoteForRetry:
            noteForRetry(action);
            break;
        case Kind::WatchForRoom:
            UnsentSetAside::watchWhileWaiting(registry);
            break;
        case Kind::TellNotKept:
            tellNotKept(action.nodes);
            break;
        case Kind::MakeAgainAround: {
            std::vector<std::shared_ptr<DBFile>> kept;
            for (auto index : action.nodes)
                kept.push_back(fileAt(index));
            // From here whoever made the request carries on with the kept files. The return skips
            // the actions after this one, removeRest and done_, so whatever must still happen has
            // to stand earlier in the plan.
            request_.makeAgainAround(std::move(kept));
            return;
        }
        default:
            break;
        }
    }
    removeRest(actions);
}

void RemovalCarrier::noteForRetry(const Action& action)
{
    std::vector<std::string> ids, roots;
    // The action's nodes are the files that could not be moved, and its also list gives the roots
    // passed on with them; both are noted by entity id rather than by record.
    for (auto index : action.nodes)
        ids.push_back(nodes_[index]->entityID());
    for (auto index : action.also)
        roots.push_back(nodes_[index]->entityID());
    QV_LOG_ERROR(kLogContextDataProvider,
                 "{} file(s) holding bytes the service has not got could not be set aside ({}): {}; they stay where "
                 "they were and are tried again later.",
                 ids.size(), request_.why, whyNotKept_);
    ServiceRemoval::noteForAnotherTry(request_.tenantID, ids, roots, request_.why);
}

void RemovalCarrier::tellNotKept(const std::vector<std::size_t>& files)
{
    auto notices = ServiceRegistry::shared().uiNotificationManager();
    // This tells the person and nothing more: the retry is noted by its own action and does not
    // depend on a notice being shown.
    if (!notices)
        return;
    std::string list;
    for (auto index : files)
        list += (list.empty() ? "" : ", ") + nodes_[index]->filename();
    const bool one = files.size() == 1;
    notices->show(list + " held changes not yet sent when the service took " + (one ? "it" : "them") +
                  " off this drive (" + request_.why + "), and could not be set aside: " + whyNotKept_ + ". " +
                  (one ? "It stays" : "They stay") + " where it was on the drive and is tried again later.");
}

void RemovalCarrier::removeRest(const std::vector<Action>& actions)
{
    // The store is looked up again because the tenant may have gone while the bytes moved; done_
    // is still called then.
    auto dao = daoOf(request_.tenantID);
    if (!dao) {
        done_();
        return;
    }
    auto drive = ServiceRegistry::shared().vfs();
    std::vector<DriveEcho::Step> steps;
    bool deleted = false;
    for (const auto& action : actions) {
        if (action.kind != Kind::RemoveFromMirror && action.kind != Kind::RemoveThroughDrive)
            continue;
        const auto& node = nodes_[action.nodes.front()];
        auto file = std::dynamic_pointer_cast<DBFile>(node);
        // Gone meanwhile (another removal, while the bytes moved): nothing is left to remove.
        if (node->isDeleted() || (file && file->markedForDeletion()))
            continue;
        if (action.kind == Kind::RemoveFromMirror) {
            // The path is read while the node is still in the mirror, as the index of its parent
            // folder is reset after the deletion: for docs/a.txt that is docs.
            const auto relativePath = node->relativePath();
            dao->node().deleteObject(node, false);
            deleted = true;
            if (drive)
                drive->resetIndexForPrefix(PathUtil::stringByDeletingLastPathComponent(relativePath));
        } else if (action.kind == Kind::RemoveThroughDrive) {
            // One step removes the node through the drive. The nodes of the also list travel with
            // it as alsoMarked rather than as steps of their own.
            DriveEcho::Step step{node, DriveEcho::Operation::Remove, node->fullPath(), {}, {}, {}};
            for (auto index : action.also)
                step.alsoMarked.push_back(nodes_[index]);
            steps.push_back(std::move(step));
        }
    }
    // One save covers the direct deletions, and it comes before the drive is asked for anything,
    // so the echo starts from a stored mirror.
    if (deleted)
        dao->save();
    if (steps.empty()) {
        done_();
        return;
    }
    // The ids are copied out first because steps is moved into perform below.
    std::vector<ObjectID> echoed;
    for (const auto& step : steps)
        echoed.push_back(step.node->objectID());
    // Copies are captured instead of the carrier, which may therefore end while the drive is still
    // working. done_ is called from settleEcho, after leftover records have been deleted.
    auto settle = [tenantID = request_.tenantID, echoed, done = done_] { settleEcho(tenantID, echoed, done); };
    DriveEcho::perform(
        request_.tenantID, std::move(steps),
        [why = request_.why](const std::string& error) {
            QV_LOG_ERROR(kLogContextDataProvider, "Error removing ({}): {}", why, error);
        },
        // The drive's queue reports the end; what follows touches the mirror.
        [settle = std::move(settle)] { onMain(settle); });
}

}  // namespace quorvia
