/*
 * Counts pending work per node and acts only when a count begins or ends. The first push puts the
 * node into its syncing state, later ones just add to the count, and the pop that takes the last
 * item erases the entry and lets settle complete the node. The popover follows the registry
 * together with a separate timeline flag. documentConflicted stands apart from the counts: it
 * sends badges straight to the finder and changes no record.
 */
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

SyncStatusManager::SyncStatusManager(std::string tenantID, StatusEffectsOf effectsOf)
    : tenantID_(std::move(tenantID)), effectsOf_(std::move(effectsOf))
{
}

// The registry is kept as a plain pointer and must outlive this object.
SyncStatusManager::SyncStatusManager(std::string tenantID, ServiceRegistry& registry, StatusEffectsOf effectsOf)
    : tenantID_(std::move(tenantID)), services_(&registry), effectsOf_(std::move(effectsOf))
{
}

ServiceRegistry& SyncStatusManager::services() const
{
    return services_ ? *services_ : ServiceRegistry::shared();
}

std::shared_ptr<StatusEffectsService> SyncStatusManager::effects(const std::string& tenantID) const
{
    // Null when no function was given; callers pass the result through effectsOrNone before using
    // it.
    return effectsOf_ ? effectsOf_(tenantID) : nullptr;
}

std::shared_ptr<DBNode> SyncStatusManager::lookUp(const ObjectID& objectID) const
{
    auto manager = TenantManager::forTenant(tenantID_, services());
    auto dao = manager ? manager->dao() : nullptr;
    auto context = dao ? dao->moc() : nullptr;
    if (!context)
        return nullptr;
    auto node = std::dynamic_pointer_cast<DBNode>(context->existingObjectWithID(objectID));
    // A deleted or invalidated record is treated as absent, so callers never set a status on it.
    if (node && (node->isDeleted() || node->isInvalidated()))
        return nullptr;
    return node;
}

void SyncStatusManager::push(const std::optional<ObjectID>& objectID)
{
    if (!objectID || !objectID->isValid()) {
        QV_LOG_WARN(kLogContextCore, "SyncStatusManager: pushed nil objectID.");
        return;
    }
    auto found = registry_.find(*objectID);
    if (found != registry_.end()) {
        // A second push takes the count from 1 to 2 and leaves the node's state alone.
        ++found->second;
        return;
    }
    // Counted before the look-up, so the matching pop finds its entry even if the node cannot be
    // found now.
    registry_[*objectID] = 1;
    auto node = lookUp(*objectID);
    if (!node)
        return;
    if (node->currentSyncStatus() == CurrentSyncStatusSyncing) {
        QV_LOG_WARN(kLogContextCore, "Node {} not expected to have syncing status.", X(node->entityID()));
        return;
    }
    node->enterSyncingState(effectsOrNone(effects(tenantID_)));
    // A size of 1 means this node is the only one in flight; further nodes find the popover
    // already told.
    if (registry_.size() == 1) {
        if (auto popover = services().popoverManager())
            popover->showSyncingState();
    }
}

void SyncStatusManager::pop(const std::optional<ObjectID>& objectID, bool save)
{
    if (objectID) {
        auto found = registry_.find(*objectID);
        // With 2 pending the count falls to 1 and the node stays syncing; with 1 the branch below
        // erases the entry and settles.
        if (found != registry_.end() && found->second > 1) {
            --found->second;
            return;
        }
        if (found != registry_.end()) {
            // Erased before settle, which reads the registry through isSyncInProgress; an entry
            // still there would keep the popover in its syncing state.
            registry_.erase(found);
            settle(*objectID, save, true);
            return;
        }
    }
    QV_LOG_INFO(kLogContextCore, "SyncStatusManager: object not found in SSM-Registry: {}",
                objectID ? objectID->uri() : std::string("(null)"));
    if (!objectID || !objectID->isValid()) {
        QV_LOG_WARN(kLogContextCore, "MID is nil");
        return;
    }
    // A node without a count is still told that syncing ended, but the store is not saved,
    // whatever `save` says.
    settle(*objectID, false, false);
}

void SyncStatusManager::settle(const ObjectID& objectID, bool save, bool counted)
{
    auto node = lookUp(objectID);
    if (!node) {
        QV_LOG_INFO(kLogContextCore, "No node for MID: {}", objectID.uri());
        return;
    }
    node->didCompleteSyncing(effectsOrNone(effects(tenantID_)));
    if (counted && save) {
        if (auto manager = TenantManager::forTenant(tenantID_, services()))
            if (auto dao = manager->dao())
                dao->save();
    }
    // Other nodes in flight, or a timeline still being processed, keep the syncing state shown.
    if (!isSyncInProgress()) {
        if (auto popover = services().popoverManager())
            popover->hideSyncingState();
    }
}

void SyncStatusManager::deleteObject(const std::optional<ObjectID>& objectID)
{
    if (!objectID)
        return;
    auto found = registry_.find(*objectID);
    if (found == registry_.end())
        return;
    // Setting the count to 1 makes pop take its last-item path: a node with 3 pending items is
    // erased and settled once, with a save.
    found->second = 1;
    pop(objectID);
}

bool SyncStatusManager::isSyncInProgress() const { return !registry_.empty() || processingTimeline_; }

void SyncStatusManager::timelineProcessingStarted()
{
    // A flag, not a count: one call of timelineProcessingEnded clears it however many starts came
    // before.
    processingTimeline_ = true;
    if (auto popover = services().popoverManager())
        popover->refreshSyncingState();
}

void SyncStatusManager::timelineProcessingEnded()
{
    // Cleared before the popover refreshes, so that isSyncInProgress already answers without the
    // timeline.
    processingTimeline_ = false;
    if (auto popover = services().popoverManager())
        popover->refreshSyncingState();
    // Goes through the tenants of the whole registry, not just this one's, each with the effects
    // made for its own ID.
    for (const auto& [tenantID, service] : services().tenants()) {
        auto manager = std::dynamic_pointer_cast<TenantManager>(service);
        if (!manager)
            continue;
        if (auto tenant = manager->tenant())
            effectsOrNone(effects(tenantID)).tenantStatusChanged(tenant);
    }
}

void SyncStatusManager::documentConflicted(const std::shared_ptr<DBDocument>& document)
{
    if (!document)
        return;
    auto finder = services().finder();
    const std::string owner = document->owner();
    auto send = [&](const std::string& path, int type, int desired) {
        if (!finder)
            return;
        // One path maps to its type, the conflict status, the desired status and the owner, in
        // that order.
        ValueMap paths{{path, ValueList{std::int64_t{type}, std::int64_t{CurrentSyncStatusConflict},
                                        std::int64_t{desired}, owner}}};
        finder->send(kMessageURLStatusUpdated, UserInfo{{"paths", paths}});
    };
    for (const auto& file : document->files()) {
        send(file->fullPath(), file->type(), file->desiredSyncStatus());
        // A container shared by two appearances of the document is sent once for each of them.
        for (const auto& container : file->ancestors())
            send(container->fullPath(), container->type(), container->desiredSyncStatus());
    }
    auto manager = TenantManager::forTenant(tenantID_, services());
    auto tenant = manager ? manager->tenant() : nullptr;
    if (finder && tenant)
        finder->updateTenant(tenant, CurrentSyncStatusConflict);
}

}  // namespace quorvia
