/*
 * Carries the rules shared by containers and files of the drive tree: where an item sits, what it
 * may be called and how its sync status spreads. Most questions of place go through ancestors(),
 * which walks the parent relationship; paths, the root and the inherited sync choice are built on
 * it. Status changes travel upward from an item to its containers, and the tenant comes last. The
 * tenant's record and folders are looked up through the item's managed object context.
 */
#include "CoreLib/Persistence/DBNode.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/Services/StatusEffectsService.h"
#include "CoreLib/Persistence/ContextStoreAdditions.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBLink.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/DriveFilename.h"
#include "CoreLib/Persistence/RecordFolders.h"
#include "CoreLib/Persistence/RecordTenant.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <algorithm>

namespace quorvia {

FetchRequest DBNode::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

std::shared_ptr<DBIFolder> DBNode::parent() const { return related<DBIFolder>("parent"); }

void DBNode::setParent(const std::shared_ptr<DBIFolder>& parent) { setRelatedObject("parent", parent); }

// Marks upward by recursion and stops at the first container already synced or mixed, since the
// marking that set it has dealt with those above. For a file in /A/B with both unsynced, B and
// then A become mixed and the result is true; had B been mixed already, A is not visited and the
// result is false. Unsyncing leaves the ancestors as they are.
bool DBNode::setDesiredSyncStatus(int value)
{
    setInt("desiredSyncStatus", value);
    QV_LOG_INFO(kLogContextPersistence, "dss({}) = {}", X(relativePath()), value);
    if (value == DesiredSyncStatusUnsynced)
        return false;
    if (auto container = parent()) {
        QV_LOG_INFO(kLogContextPersistence, "2: {}", X(container->filename()));
        if (container->explicitlySyncedOrMixed())
            return false;
        QV_LOG_INFO(kLogContextPersistence, "3");
        return container->setDesiredSyncStatus(DesiredSyncStatusMixed);
    }
    QV_LOG_INFO(kLogContextPersistence, "4");
    return true;
}

void DBNode::setCurrentSyncStatus(int value, StatusEffectsService& effects)
{
    // Read before the store is changed, because the effects need the replaced value.
    const int previous = currentSyncStatus();
    setInt("currentSyncStatus", value);
    effects.currentSyncStatusChanged(std::static_pointer_cast<DBNode>(shared_from_this()), previous);
}

std::vector<std::shared_ptr<DBNode>> DBNode::siblings() const
{
    std::vector<std::shared_ptr<DBNode>> out;
    auto container = parent();
    if (!container)
        return out;
    for (auto& child : container->children())
        if (child.get() != this && !child->markedForDeletion())
            out.push_back(std::move(child));
    return out;
}

std::vector<std::shared_ptr<DBNode>> DBNode::siblingsNamed(const std::vector<std::string>& filenames) const
{
    std::vector<std::shared_ptr<DBNode>> out;
    auto container = parent();
    if (!container)
        return out;
    for (auto& child : container->childrenNamed(filenames))
        if (child.get() != this && !child->markedForDeletion())
            out.push_back(std::move(child));
    return out;
}

std::vector<std::shared_ptr<DBNode>> DBNode::folderSiblings() const
{
    std::vector<std::shared_ptr<DBNode>> out;
    auto container = parent();
    if (!container)
        return out;
    // Unlike siblings(), this keeps folders marked for deletion.
    for (auto& child : container->children())
        if (child.get() != this && child->type() == NodeTypeFolder)
            out.push_back(std::move(child));
    return out;
}

bool DBNode::visible() const
{
    // The ancestor test walks up the tree, so it comes after the cheaper ones.
    return cloudViewEnabled() || explicitlySyncedOrMixed() || hasSyncedAncestor();
}

std::shared_ptr<DBLink> DBNode::publicLink() const { return related<DBLink>("link"); }

std::string DBNode::tenantID() const
{
    auto context = managedObjectContext();
    return context ? context->tenantID() : std::string();
}

std::vector<std::shared_ptr<DBNode>> DBNode::pathNodes() const
{
    std::vector<std::shared_ptr<DBNode>> chain;
    for (auto& container : ancestors())
        chain.push_back(std::move(container));
    chain.push_back(std::const_pointer_cast<DBNode>(std::static_pointer_cast<const DBNode>(shared_from_this())));
    return chain;
}

std::vector<std::shared_ptr<DBIFolder>> DBNode::ancestors() const
{
    std::vector<std::shared_ptr<DBIFolder>> chain;
    for (auto p = parent(); p; p = p->parent()) {
        // A cycle in the stored tree must not hang the caller.
        if (std::find(chain.begin(), chain.end(), p) != chain.end() || p.get() == this)
            break;
        chain.push_back(p);
    }
    // The walk collects the nearest parent first; path() and rootNode() rely on the top container
    // being at the front.
    std::reverse(chain.begin(), chain.end());
    return chain;
}

std::shared_ptr<DBNode> DBNode::rootNode() const
{
    auto chain = ancestors();
    if (!chain.empty())
        return chain.front();
    return std::const_pointer_cast<DBNode>(std::static_pointer_cast<const DBNode>(shared_from_this()));
}

std::optional<std::string> DBNode::path() const
{
    std::string out;
    // One missing name voids the whole path, so callers never get a shortened one that points
    // elsewhere. "Docs", "2024" and "a.txt" give "/Docs/2024/a.txt".
    for (const auto& a : ancestors()) {
        auto name = a->optionalFilename();
        if (!name)
            return std::nullopt;
        out += "/" + *name;
    }
    auto name = optionalFilename();
    if (!name)
        return std::nullopt;
    return out + "/" + *name;
}

std::string DBNode::relativePath() const
{
    auto tenant = tenantRecord();
    // With tenant folder "T", an item at "/Docs/a.txt" gives "/T/Docs/a.txt"; an item without a
    // path gives just "/T".
    return "/" + (tenant ? tenant->filename() : std::string()) + path().value_or(std::string());
}

std::string DBNode::fullPath() const
{
    auto folder = RecordFolders::of(managedObjectContext().get()).tenantMountFolder(tenantID());
    return folder.value_or(std::string()) + path().value_or(std::string());
}

bool DBNode::hasAncestorIn(const std::vector<std::shared_ptr<DBIFolder>>& containers) const
{
    // The item itself does not count, even when it is one of the containers.
    for (const auto& ancestor : ancestors())
        if (std::find(containers.begin(), containers.end(), ancestor) != containers.end())
            return true;
    return false;
}

std::string DBNode::description() const { return X(filename()); }

std::string DBNode::uniqueFilename(const std::string& name) const
{
    std::string decomposed = DriveFilename::decomposed(name);
    if (DriveFilename::isUnusable(decomposed))
        return DriveFilename::shortened(filenameIncludingDocumentIDFor(DriveFilename::kUnnamed));
    std::string candidate = DriveFilename::shortened(decomposed);
    // A sibling may carry the name with or without the cloud extension, so both forms are looked
    // up and then compared without it: "a.txt" clashes with either form. The comparison is needed
    // because siblingsNamed() may return more than was asked for. On a clash the identifier is
    // added to the full decomposed name, which is shortened afterwards.
    for (const auto& sibling : siblingsNamed({candidate, PathUtil::stringByAppendingCloudExtension(candidate)})) {
        if (PathUtil::stringByDeletingCloudExtension(sibling->filename()) == candidate)
            return DriveFilename::shortened(filenameIncludingDocumentIDFor(decomposed));
    }
    return candidate;
}

std::string DBNode::uniqueFilenameInContainer(const std::shared_ptr<DBIFolder>& container) const
{
    // The extension is taken off first so that names compare in their plain form; whether it
    // belongs there is decided anew at the end.
    std::string name = PathUtil::stringByDeletingCloudExtension(filename());
    if (container) {
        for (const auto& child : container->childrenNamed({name, PathUtil::stringByAppendingCloudExtension(name)})) {
            if (PathUtil::stringByDeletingCloudExtension(child->filename()) == name) {
                name = DriveFilename::shortened(filenameIncludingDocumentIDFor(name));
                break;
            }
        }
    }
    // The extension marks an item that is synced neither by itself nor through the given
    // container. Without a container, the item's own state decides alone.
    if (!(container && container->synced()) && !synced())
        name = PathUtil::stringByAppendingCloudExtension(name);
    return name;
}

std::string DBNode::filenameIncludingDocumentIDFor(const std::string& name) const
{
    return DriveFilename::withIdentifier(name, identifierForUniqueName());
}

bool DBNode::hasSyncedAncestor() const
{
    // A mixed ancestor does not count, as it covers just some of its contents.
    for (const auto& a : ancestors())
        if (a->desiredSyncStatus() == DesiredSyncStatusSynced)
            return true;
    // Off the main thread the tenant record is not touched; the answer comes from the value
    // RecordTenant offers for that case.
    if (!isMainThread())
        return RecordTenant::of(managedObjectContext().get()).tenantSyncedOffMain();
    auto tenant = tenantRecord();
    return tenant && tenant->synced();
}

bool DBNode::syncInProgress() const { return syncInProgress(currentSyncStatus()); }

bool DBNode::syncInProgress(int status)
{
    return status == CurrentSyncStatusSyncing || status == CurrentSyncStatusSyncingInUnsynced;
}

void DBNode::enterSyncingState(StatusEffectsService& effects)
{
    // An ancestor already in the state it would get keeps it without a new badge (a burst of
    // uploads into one folder badged and saved every ancestor again for each file), and the
    // chain is saved once.
    setCurrentSyncStatus(synced() ? CurrentSyncStatusSyncing : CurrentSyncStatusSyncingInUnsynced, effects);
    // Starts true for an item without a parent, which is itself the top of its chain.
    bool topChanged = true;
    for (auto container = parent(); container; container = container->parent()) {
        const int status = container->synced() ? CurrentSyncStatusSyncing : CurrentSyncStatusSyncingInUnsynced;
        // Overwritten at every step, so after the loop it speaks for the top container alone. If B
        // in /A/B changes but A was already syncing, the tenant is not told again. Each container
        // is judged by its own synced(), so a merely mixed one gets the in-unsynced variant.
        topChanged = container->currentSyncStatus() != status;
        if (topChanged)
            container->setCurrentSyncStatus(status, effects);
    }
    if (topChanged)
        if (auto tenant = tenantRecord())
            effects.tenantStatusChanged(tenant);
    // A store no tenant holds is saved by whoever holds it.
    if (RecordTenant::of(managedObjectContext().get()).given())
        saveMainContext(managedObjectContext());
}


std::shared_ptr<DBTenant> DBNode::tenantRecord() const
{
    return RecordTenant::of(managedObjectContext().get()).tenantRecord();
}

bool DBNode::cloudViewEnabled() const { return RecordFolders::of(managedObjectContext().get()).cloudViewEnabled(); }

void DBNode::saveContextToPersistentStore()
{
    auto context = managedObjectContext();
    if (!context)
        return;
    Error error;
    // A failed save is logged when the error names a domain; the caller is not told either way.
    if (!saveToPersistentStore(context, &error) && !error.domain.empty())
        QV_LOG_ERROR(kLogContextPersistence, "Error saving to persistent store {}: {}", tenantID(), error.description());
}

}  // namespace quorvia
