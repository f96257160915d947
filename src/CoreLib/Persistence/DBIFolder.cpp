/*
 * Keeps the status of a container in step with the nodes below and above it. A child that settles
 * calls childBecameSynced or childBecameUnsynced, which works out this container's status from its
 * children and passes the news to the parent, and from the top-level container to the tenant,
 * unless a child still holds it back. parentDidBecomeUnsynced and parentDidBecomeMixed carry a
 * change downwards instead. The desired status records the choice, the current status how far it
 * has been reached. Questions about children go to the store first, so that a large folder need
 * not be loaded, and fall back to the objects when it cannot answer. The walks up do not save by
 * themselves; unsync and didCompleteSyncing save at their end.
 */
#include "CoreLib/Persistence/DBIFolder.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Services/StatusEffectsService.h"
#include "CoreLib/Base/IgnoredFiles.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBLink.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GenericDao.h"
#include "Platform/Log.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>

namespace quorvia {

namespace {

// Only files carry the mark, so a folder gives false.
bool isAppleDouble(const std::shared_ptr<DBNode>& node)
{
    auto file = std::dynamic_pointer_cast<DBFile>(node);
    return file && file->appleDouble();
}

template <class Nodes, class Test>
bool any(const Nodes& nodes, Test test)
{
    return std::any_of(nodes.begin(), nodes.end(), test);
}

// Whether any child of `folder` not marked for deletion (apple-double files aside) has one of
// `values` of `key` (any child, when none are given), asked of the store, which reads the children
// only up to the first that does: every finished transfer asks this of its folder and each
// ancestor, and a count would read all of them, N rows a child for a folder of N. The likelier
// values come first. None when the store cannot answer.
// `rare`: a question whose answer is mostly no, which one question of all children, apple-double
// files among them, then answers alone.
std::optional<bool> hasChildWith(const DBIFolder& folder, const char* key, std::initializer_list<int> values, bool rare = false)
{
    auto context = folder.managedObjectContext();
    if (!context)
        return std::nullopt;
    auto children = Predicate::relatesTo("parent", folder.primaryKey()) && Predicate::notEqual("markedForDeletion", V(true));
    std::vector<AttributeValue> listed;
    for (int value : values)
        listed.push_back(V(value));
    // An empty list of values drops the condition on `key`, and the question becomes whether there
    // is any child at all.
    auto matching = values.size() ? children && Predicate::in(key, listed) : children;
    // Files and folders apart: only a file has the apple-double mark to leave out. The files one
    // value at a time: given a list of values beside the kind, SQLite walks the index of kinds,
    // every file of the tenant, instead of the folder's children.
    const auto files = children && Predicate::notEqual("appleDouble", V(true));
    std::vector<Predicate> questions;
    // One question for each value: three values make three questions about files and a last one
    // about folders, four at most without `rare`.
    for (const auto& value : listed)
        questions.push_back(files && Predicate::equal(key, value));
    if (questions.empty())
        questions.push_back(files);
    std::optional<bool> answer = false;
    // Up to five questions a settled folder: asked in one read of the store.
    context->readTogether([&] {
        // No or no answer ends it here. A yes is not final, since the match may be an apple-double
        // file, so the exact questions below still have to be asked.
        if (rare)
            if (answer = context->exists(FetchRequest{DBNode::kEntityName, matching, {}, 0}); !answer || !*answer)
                return;
        // Each answer is stored before it is tested: the loop ends on the first yes, and also on a
        // failure, which leaves `answer` empty for the caller to fall back on.
        for (const auto& question : questions)
            if (answer = context->exists(FetchRequest{DBFile::kEntityName, question, {}, 0}); !answer || *answer)
                return;
        // Folders have no apple-double mark, so the condition without that exclusion is exact for
        // them.
        answer = context->exists(FetchRequest{DBIFolder::kEntityName, matching, {}, 0});
    });
    return answer;
}

// Whether any child not marked for deletion (apple-double files aside) has one of `values` of
// `key`, asked of the store when it can answer, read child by child otherwise.
bool anyChild(const DBIFolder& folder, const char* key, std::initializer_list<int> values,
              const std::function<bool(const std::shared_ptr<DBNode>&)>& test, bool rare = false)
{
    // A stored "no" is an answer too; only an empty optional leads to reading the children.
    // `values` and `test` must describe the same condition, since just one of them is used in a
    // call.
    if (auto found = hasChildWith(folder, key, values, rare))
        return *found;
    const auto children = folder.notDeletedChildren();
    return std::any_of(children.begin(), children.end(), test);
}

// Whether `folder` holds files (apple-double files aside), counted in the store so that none is
// read. None when the context has changes the store has not seen, or the store cannot answer.
std::optional<bool> holdsFiles(const DBIFolder& folder)
{
    auto context = folder.managedObjectContext();
    if (!context || context->hasChanges())
        return std::nullopt;
    auto files = Predicate::relatesTo("parent", folder.primaryKey());
    auto all = context->count(FetchRequest{DBFile::kEntityName, files, {}, 0});
    // No files at all settles it without the second count; a failed count gives none, not "no
    // files".
    if (!all || *all == 0)
        return all ? std::optional<bool>(false) : std::nullopt;
    auto appleDouble = context->count(FetchRequest{DBFile::kEntityName, files && Predicate::equal("appleDouble", V(true)), {}, 0});
    if (!appleDouble)
        return std::nullopt;
    // Five files of which two are apple-double give true; two files that are both apple-double
    // give false.
    return *all > *appleDouble;
}

bool holdsFilesRead(const DBIFolder& folder)
{
    auto held = holdsFiles(folder);
    return held ? *held : !folder.notAppleDoubleFiles().empty();
}

// The folders directly in `folder`, fetched without its files.
std::vector<std::shared_ptr<DBFolder>> subfolders(const DBIFolder& folder)
{
    auto context = folder.managedObjectContext();
    // With changes pending, or after a failed fetch, the folders are picked out of the
    // relationship, which goes through the files as well.
    if (!context || context->hasChanges())
        return folder.folders();
    auto fetched = context->executeFetch(FetchRequest{DBFolder::kEntityName, Predicate::relatesTo("parent", folder.primaryKey()), {}, 0});
    if (!fetched)
        return folder.folders();
    std::vector<std::shared_ptr<DBFolder>> out;
    for (auto& object : *fetched)
        if (auto child = std::dynamic_pointer_cast<DBFolder>(object))
            out.push_back(std::move(child));
    return out;
}

// In the order of `foldersRecursive`: the folders of a level, then each one's own below it.
void subfoldersRecursive(const DBIFolder& folder, std::vector<std::shared_ptr<DBFolder>>& out)
{
    // With A and B here, A1 in A, A1x in A1 and B1 in B, the order is A, B, A1, A1x, B1. A folder
    // comes before the ones below it.
    auto level = subfolders(folder);
    out.insert(out.end(), level.begin(), level.end());
    for (const auto& child : level)
        subfoldersRecursive(*child, out);
}

}  // namespace

FetchRequest DBIFolder::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

std::vector<std::shared_ptr<DBNode>> DBIFolder::children() const { return relatedAll<DBNode>("children"); }

std::vector<std::shared_ptr<DBNode>> DBIFolder::childrenNamed(const std::vector<std::string>& filenames) const
{
    auto context = managedObjectContext();
    if (!context)
        return {};
    // One equality lookup per name: with a list of names SQLite prefers the parent index alone.
    std::vector<std::shared_ptr<DBNode>> out;
    for (const auto& filename : filenames) {
        FetchRequest request{DBNode::kEntityName, Predicate::relatesTo("parent", primaryKey()) && Predicate::equal("filename", V(filename)), {}, 0};
        // A failed fetch counts as no match for that name. The search in `out` keeps a node from
        // being listed twice when a name is given twice.
        for (auto& object : context->executeFetch(request).value_or(std::vector<std::shared_ptr<ManagedObject>>{}))
            if (auto node = std::dynamic_pointer_cast<DBNode>(object); node && std::find(out.begin(), out.end(), node) == out.end())
                out.push_back(std::move(node));
    }
    return out;
}

void DBIFolder::addChildrenObject(const std::shared_ptr<DBNode>& child) { addRelatedObject("children", child); }

void DBIFolder::removeChildrenObject(const std::shared_ptr<DBNode>& child) { removeRelatedObject("children", child); }

std::shared_ptr<DBLink> DBIFolder::link() const { return related<DBLink>("link"); }

void DBIFolder::setLink(const std::shared_ptr<DBLink>& link) { setRelatedObject("link", link); }

std::vector<std::shared_ptr<DBFile>> DBIFolder::files() const
{
    std::vector<std::shared_ptr<DBFile>> out;
    for (const auto& child : children())
        if (auto file = std::dynamic_pointer_cast<DBFile>(child))
            out.push_back(std::move(file));
    return out;
}

std::vector<std::shared_ptr<DBFolder>> DBIFolder::folders() const
{
    std::vector<std::shared_ptr<DBFolder>> out;
    for (const auto& child : children())
        if (auto folder = std::dynamic_pointer_cast<DBFolder>(child))
            out.push_back(std::move(folder));
    return out;
}

std::vector<std::shared_ptr<DBNode>> DBIFolder::notDeletedChildren() const
{
    std::vector<std::shared_ptr<DBNode>> out;
    // children() returns a list of its own, so its pointers can be moved out without touching the
    // relationship.
    for (auto& child : children())
        if (!child->markedForDeletion() && !isAppleDouble(child))
            out.push_back(std::move(child));
    return out;
}

std::vector<std::shared_ptr<DBNode>> DBIFolder::notAppleDoubleChildren() const
{
    std::vector<std::shared_ptr<DBNode>> out;
    for (auto& child : children())
        if (!isAppleDouble(child))
            out.push_back(std::move(child));
    return out;
}

std::vector<std::shared_ptr<DBFile>> DBIFolder::notAppleDoubleFiles() const
{
    std::vector<std::shared_ptr<DBFile>> out;
    for (auto& file : files())
        if (!file->appleDouble())
            out.push_back(std::move(file));
    return out;
}

std::vector<std::shared_ptr<DBFile>> DBIFolder::filesRecursive() const
{
    // Files marked for deletion are included here, unlike in notDeletedChildren; callers that mind
    // have to test for the mark.
    auto out = notAppleDoubleFiles();
    for (const auto& folder : folders()) {
        auto below = folder->filesRecursive();
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

std::vector<std::shared_ptr<DBFolder>> DBIFolder::foldersRecursive() const
{
    auto out = folders();
    // A second list is walked because inserting into `out` while iterating over it would
    // invalidate the iterators.
    for (const auto& folder : folders()) {
        auto below = folder->foldersRecursive();
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

std::vector<std::shared_ptr<DBNode>> DBIFolder::nodesRecursive() const
{
    std::vector<std::shared_ptr<DBNode>> out;
    // Folders come first, each one ahead of the folders below it, and the files follow after the
    // last folder.
    for (auto& folder : foldersRecursive())
        out.push_back(std::move(folder));
    for (auto& file : filesRecursive())
        out.push_back(std::move(file));
    return out;
}

std::vector<std::shared_ptr<DBFile>> DBIFolder::notAppleDoubleFilesRecursive() const
{
    std::vector<std::shared_ptr<DBFile>> out;
    for (auto& file : filesRecursive())
        if (!file->appleDouble())
            out.push_back(std::move(file));
    return out;
}

bool DBIFolder::hasSyncedOrMixedChild() const
{
    // Only direct children are looked at, so a choice deeper down counts only if the containers in
    // between are marked as mixed; setParent sets that mark when a chosen folder moves in.
    return any(notDeletedChildren(), [](const auto& child) { return child->explicitlySyncedOrMixed(); });
}

int DBIFolder::desiredSyncStatusUI() const
{
    int desired = desiredSyncStatus();
    if (desired == DesiredSyncStatusSynced || desired == DesiredSyncStatusUnsynced)
        return desired;
    // -1 tells that some folder below is chosen while this one is not, 0 that none is. A single
    // chosen file below does not lead to -1.
    return any(foldersRecursive(), [](const auto& folder) { return folder->explicitlySynced(); }) ? -1 : 0;
}

void DBIFolder::unsync(StatusEffectsService& effects)
{
    if (desiredSyncStatus() != DesiredSyncStatusSynced) {
        QV_LOG_INFO(kLogContextPersistence, "Container {} already unsynced or mixed.", X(filename()));
        return;
    }
    QV_LOG_INFO(kLogContextPersistence, "DBIFolder {} UNSYNC", X(filename()));
    // Changed before the files are asked: another appearance of a document below this same folder
    // would otherwise still find it as a synced ancestor, and the file would stay chosen.
    setDesiredSyncStatus(DesiredSyncStatusUnsynced);
    // Below a synced ancestor the files are still wanted, so their own choices stay as they are.
    if (!hasSyncedAncestor()) {
        for (const auto& file : filesRecursive()) {
            if (!file->explicitlySynced() || !file->shouldBeUnsyncedDueToParentUnsyncAction())
                continue;
            // Once no other appearance has a synced ancestor, the choice is withdrawn from the
            // whole document: shown here and in folder B, it becomes unsynced in both places,
            // since both share one local content.
            if (auto document = file->document())
                for (const auto& appearance : document->files())
                    appearance->setTransferStatus(CurrentSyncStatusUnsynced, effects);
        }
    }
    // Read after the loop above, so that the cases below judge the children by the statuses it
    // left. The order of the cases matters: a failed child outranks a synced ancestor, and that
    // outranks a choice further down.
    auto children = notDeletedChildren();
    if (any(children, [](const auto& child) { return child->currentSyncStatus() == CurrentSyncStatusTransferFailed; })) {
        setCurrentSyncStatus(CurrentSyncStatusTransferFailed, effects);
    } else if (hasSyncedAncestor()) {
        setCurrentSyncStatus(CurrentSyncStatusSynced, effects);
    } else if (hasSyncedOrMixedChild()) {
        // Something directly below is still chosen, so the container becomes mixed rather than
        // unsynced, and the containers below work out their own status again.
        setDesiredSyncStatus(DesiredSyncStatusMixed);
        setCurrentSyncStatus(CurrentSyncStatusMixed, effects);
        for (const auto& child : children)
            if (auto container = std::dynamic_pointer_cast<DBIFolder>(child))
                container->parentDidBecomeMixed(effects);
    } else {
        setCurrentSyncStatus(CurrentSyncStatusUnsynced, effects);
        // Nothing is chosen any more, so the whole subtree follows. Nodes already unsynced are
        // passed over, which spares a change for each of them.
        for (const auto& node : nodesRecursive())
            if (node->currentSyncStatus() != CurrentSyncStatusUnsynced)
                node->setCurrentSyncStatus(CurrentSyncStatusUnsynced, effects);
        if (auto container = parent())
            container->childBecameUnsynced(effects);
    }
    saveContextToPersistentStore();
    QV_LOG_INFO(kLogContextPersistence, "DSS: {}", desiredSyncStatus());
    QV_LOG_INFO(kLogContextPersistence, "CSS: {}", currentSyncStatus());
}

void DBIFolder::childBecameSynced(StatusEffectsService& effects)
{
    QV_LOG_INFO(kLogContextPersistence, "IFOLDER {} - childBecameSynced", X(filename()));
    // A container marked for deletion counts as having no children, so each question below is
    // answered with no and it ends up on the unsynced way.
    const bool gone = markedForDeletion();
    // Asked of the store; the children are read one by one only when it cannot answer.
    std::optional<std::vector<std::shared_ptr<DBNode>>> children;
    auto anyOf = [&](std::initializer_list<int> statuses, auto test, bool rare = false) {
        if (gone)
            return false;
        // Once the store has failed to answer, the children read for that question also serve the
        // later ones.
        if (!children) {
            if (auto found = hasChildWith(*this, "currentSyncStatus", statuses, rare))
                return *found;
            children = notDeletedChildren();
        }
        return std::any_of(children->begin(), children->end(), test);
    };
    auto failed = [](const auto& child) { return child->currentSyncStatus() == CurrentSyncStatusTransferFailed; };
    // Failed and syncing children are asked for together first: usually there are none of either.
    const bool failedOrSyncing = anyOf({CurrentSyncStatusSyncing, CurrentSyncStatusSyncingInUnsynced, CurrentSyncStatusTransferFailed},
                                       [&](const auto& child) { return failed(child) || child->syncInProgress(); });
    // Failed children are asked for by themselves only after the joint question said yes, so a
    // folder without either needs no second question. Failure is tested ahead of syncing and
    // therefore wins when both are present.
    if (failedOrSyncing && anyOf({CurrentSyncStatusTransferFailed}, failed, true)) {
        QV_LOG_INFO(kLogContextPersistence, "1");
        setCurrentSyncStatus(CurrentSyncStatusTransferFailed, effects);
        return;
    }
    // A child is still under way: the status stays and nothing goes up. Of two files arriving, the
    // first to finish stops here, and the second finds no syncing child and carries the news on.
    if (failedOrSyncing)
        return;
    // A mixed container whose last child has gone has nothing left to be mixed about. The call
    // cannot come back here, because childBecameUnsynced calls only on the parent.
    if (gone || (mixed() && !anyOf({}, [](const auto&) { return true; }))) {
        QV_LOG_INFO(kLogContextPersistence, "1-1");
        childBecameUnsynced(effects);
        return;
    }
    QV_LOG_INFO(kLogContextPersistence, "2");
    // With no child failed or under way, the current status simply follows the choice: synced,
    // mixed or, for neither, unsynced.
    setCurrentSyncStatus(synced() ? CurrentSyncStatusSynced : mixed() ? CurrentSyncStatusMixed : CurrentSyncStatusUnsynced, effects);
    QV_LOG_INFO(kLogContextPersistence, "CSS = {}", currentSyncStatus());
    // Each container hands over to its parent and returns, so the tenant is reached only from the
    // top-level one.
    if (auto container = parent()) {
        QV_LOG_INFO(kLogContextPersistence, "3");
        container->childBecameSynced(effects);
        return;
    }
    QV_LOG_INFO(kLogContextPersistence, "4");
    auto tenant = tenantRecord();
    if (!tenant)
        return;
    // A tenant that is already synced or mixed keeps its status; the notice below goes out either
    // way.
    if (!tenant->syncedOrMixed()) {
        QV_LOG_INFO(kLogContextPersistence, "5");
        tenant->recalculateSyncStatus(managedObjectContext(), effects);
    }
    effects.tenantStatusChanged(tenant);
}

void DBIFolder::childBecameUnsynced(StatusEffectsService& effects)
{
    QV_LOG_INFO(kLogContextPersistence, "IFOLDER {} - childBecameUnsynced", X(filename()));
    // A synced container stays synced although one child settled as unsynced; only its current
    // status depends on whether another child is still being transferred.
    if (synced() && !markedForDeletion()) {
        QV_LOG_INFO(kLogContextPersistence, "1");
        if (anyChild(*this, "currentSyncStatus", {CurrentSyncStatusSyncing},
                     [](const auto& child) { return child->currentSyncStatus() == CurrentSyncStatusSyncing; })) {
            setCurrentSyncStatus(CurrentSyncStatusSyncing, effects);
            return;
        }
        setCurrentSyncStatus(CurrentSyncStatusSynced, effects);
        // The parent is told of a synced child, not an unsynced one, because this container kept
        // its status.
        if (auto container = parent()) {
            QV_LOG_INFO(kLogContextPersistence, "1-1");
            container->childBecameSynced(effects);
        } else if (auto tenant = tenantRecord()) {
            QV_LOG_INFO(kLogContextPersistence, "1-2");
            effects.tenantStatusChanged(tenant);
        }
        return;
    }
    const bool gone = markedForDeletion();
    // No child is chosen any more, or the container itself is going. The desired status is reset
    // as well, so a mixed container loses its mark with its last chosen child, and the parent then
    // asks itself the same question.
    const auto desired = [](const auto& child) { return child->desiredSyncStatus() != DesiredSyncStatusUnsynced; };
    // Mostly no child is kept offline when a file that is not settles.
    if (gone || !anyChild(*this, "desiredSyncStatus", {DesiredSyncStatusSynced, DesiredSyncStatusMixed}, desired, true)) {
        QV_LOG_INFO(kLogContextPersistence, "2");
        setDesiredSyncStatus(DesiredSyncStatusUnsynced);
        setCurrentSyncStatus(CurrentSyncStatusUnsynced, effects);
        QV_LOG_INFO(kLogContextPersistence, "CSS = {}", currentSyncStatus());
        if (auto container = parent()) {
            QV_LOG_INFO(kLogContextPersistence, "3");
            container->childBecameUnsynced(effects);
        } else if (auto tenant = tenantRecord()) {
            QV_LOG_INFO(kLogContextPersistence, "4");
            tenant->childBecomeUnsynced(managedObjectContext(), effects);
        }
        return;
    }
    // Some child is still chosen, so the desired status stays and the parent is not told. While a
    // child is in progress, the view decides which of the two syncing statuses is shown.
    if (anyChild(*this, "currentSyncStatus", {CurrentSyncStatusSyncing, CurrentSyncStatusSyncingInUnsynced},
                 [](const auto& child) { return child->syncInProgress(); }))
        setCurrentSyncStatus(cloudViewEnabled() ? CurrentSyncStatusSyncingInUnsynced : CurrentSyncStatusSyncing, effects);
    else
        setCurrentSyncStatus(CurrentSyncStatusMixed, effects);
}

void DBIFolder::parentDidBecomeUnsynced(StatusEffectsService& effects)
{
    QV_LOG_INFO(kLogContextPersistence, "{} - markAsUnsynced", X(filename()));
    setCurrentSyncStatus(CurrentSyncStatusUnsynced, effects);
    // A container takes the status whatever its own choice and passes it on; a file below checks
    // its own desired status first and keeps its status if it is chosen.
    for (const auto& child : children())
        child->parentDidBecomeUnsynced(effects);
}

void DBIFolder::parentDidBecomeMixed(StatusEffectsService& effects)
{
    QV_LOG_INFO(kLogContextPersistence, "Parent of {} didBecomeMixed", X(filename()));
    int desired = desiredSyncStatus();
    // A chosen container does not depend on what its parent became, so the walk down ends here.
    if (desired == DesiredSyncStatusSynced)
        return;
    const bool isMixed = desired == DesiredSyncStatusMixed;
    setCurrentSyncStatus(isMixed ? CurrentSyncStatusMixed : CurrentSyncStatusUnsynced, effects);
    for (const auto& child : notDeletedChildren()) {
        auto container = std::dynamic_pointer_cast<DBIFolder>(child);
        if (!container)
            continue;
        // A mixed container lets the ones below judge themselves in the same way; below an
        // unsynced one the whole branch becomes unsynced. Files directly in this container are
        // skipped.
        if (isMixed)
            container->parentDidBecomeMixed(effects);
        else
            container->parentDidBecomeUnsynced(effects);
    }
}

void DBIFolder::didCompleteSyncing(StatusEffectsService& effects)
{
    QV_LOG_INFO(kLogContextPersistence, "iFolder {} - didCompleteSyncing", X(filename()));
    // The container settles as if one of its children had just finished, so children that failed
    // or are still under way are taken into account; the save covers the ancestors changed by that
    // walk too.
    childBecameSynced(effects);
    saveContextToPersistentStore();
}

void DBIFolder::didCompleteUnsyncing(StatusEffectsService&)
{
    QV_LOG_INFO(kLogContextPersistence, "iFolder {} - didCompleteUnsyncing", X(filename()));
}

void DBIFolder::setSyncedStatusForEmptyContainers(StatusEffectsService& effects)
{
    QV_LOG_INFO(kLogContextPersistence, "{} - setSyncedStatusForEmptyContainers", X(filename()));
    // Runs over a whole chosen tree after its documents arrived: folders are fetched alone and
    // files only counted, all before the first change (counts see only what the store holds).
    std::vector<std::shared_ptr<DBFolder>> below;
    subfoldersRecursive(*this, below);
    std::vector<bool> belowHoldsFiles;
    // Entry i belongs to below[i]; the loop further down relies on both lists keeping the same
    // order and length.
    for (const auto& folder : below)
        belowHoldsFiles.push_back(holdsFilesRead(*folder));
    const bool ownFiles = holdsFilesRead(*this);
    const bool anyFiles = ownFiles || std::find(belowHoldsFiles.begin(), belowHoldsFiles.end(), true) != belowHoldsFiles.end();
    // With folder A holding three files and folder B none, B is set to Synced, while A and this
    // container are left to the transfers of those files.
    if (ownFiles || !below.empty()) {
        for (std::size_t i = 0; i < below.size(); ++i)
            if (!belowHoldsFiles[i])
                below[i]->setCurrentSyncStatus(CurrentSyncStatusSynced, effects);
    } else {
        // Nothing lies below, so no transfer will ever report to this container; it settles itself
        // and passes the news up.
        setCurrentSyncStatus(CurrentSyncStatusSynced, effects);
        if (auto container = parent())
            container->childBecameSynced(effects);
        else if (auto tenant = tenantRecord())
            effects.tenantStatusChanged(tenant);
    }
    // Covers a tree made only of empty folders: each of them was set above, and with no file
    // anywhere this container is reached as well.
    if (!anyFiles)
        setCurrentSyncStatus(CurrentSyncStatusSynced, effects);
}

bool DBIFolder::ignoredForUpload() const
{
    // The folder's own name is tested first, then each container above it, so everything inside an
    // ignored folder is ignored too.
    if (IgnoredFiles::shouldIgnoreFolderUploadForName(filename()))
        return true;
    auto container = parent();
    return container && container->ignoredForUpload();
}

void DBIFolder::setParent(const std::shared_ptr<DBIFolder>& newParent)
{
    DBNode::setParent(newParent);
    // Taking a folder out of its parent, or moving one that is neither chosen nor mixed, adds no
    // choice to the new path.
    if (!newParent || !explicitlySyncedOrMixed())
        return;
    // Containers on the new path without a choice of their own become mixed, so that the chosen
    // folder can be found from above one level at a time. Those already synced or mixed keep their
    // choice, and current statuses are not touched here.
    for (const auto& node : newParent->pathNodes())
        if (!node->explicitlySyncedOrMixed())
            node->setDesiredSyncStatus(DesiredSyncStatusMixed);
}

std::vector<std::shared_ptr<DBNode>> DBIFolder::otherTopLevelContainers() const
{
    std::vector<std::shared_ptr<DBNode>> out;
    auto context = managedObjectContext();
    if (!context)
        return out;
    EntityDao<DBIFolder> containers(context);
    // A failed fetch gives an empty list, the same as a store with no other top-level container.
    for (auto& container : containers.fetchWithPredicate(Predicate::equal("root", V(true))).value_or(std::vector<std::shared_ptr<DBIFolder>>{}))
        if (container.get() != this)
            out.push_back(std::move(container));
    return out;
}

void DBIFolder::willSave()
{
    // Only a new object without a date gets one, so a creation date set before the first save is
    // kept and later saves leave it alone.
    if (isInserted() && !dateCreated())
        setPrimitiveValue("dateCreated", AttributeValue{Date::now()});
}

}  // namespace quorvia
