#pragma once

#include "CoreLib/Base/Services/StatusEffectsService.h"
#include "Platform/ObjectID.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class DBDocument;
class DBNode;
class ServiceRegistry;

// A tenant's counted registry of the nodes that have transfers or drive commands in flight. The
// first pending item of a node puts it (and its ancestors) into the syncing state and, for the
// tenant's first node, the status item into its busy icon; the last one settles the node again.
// Made with the tenants' status effects, told of the states a push or a pop sets and of the
// tenants' badges when the timeline's processing ends.
// Main thread only: every caller is there and the nodes are read from the main context.
class SyncStatusManager {
public:
    SyncStatusManager(std::string tenantID, StatusEffectsOf effectsOf);
    SyncStatusManager(std::string tenantID, ServiceRegistry& registry, StatusEffectsOf effectsOf);

    const std::string& tenantID() const { return tenantID_; }
    // Node identifier → pending items (never 0).
    const std::map<ObjectID, int>& registry() const { return registry_; }
    bool processingTimeline() const { return processingTimeline_; }

    void push(const std::optional<ObjectID>& objectID);
    void pop(const std::optional<ObjectID>& objectID) { pop(objectID, true); }
    void pop(const std::optional<ObjectID>& objectID, bool save);
    // Drops every pending item of the node at once.
    void deleteObject(const std::optional<ObjectID>& objectID);
    bool isSyncInProgress() const;

    void timelineProcessingStarted();
    void timelineProcessingEnded();
    // Pushes conflict badges for every appearance of the document and its containers at once.
    void documentConflicted(const std::shared_ptr<DBDocument>& document);

private:
    ServiceRegistry& services() const;
    // The status effects of a tenant, none when not given.
    std::shared_ptr<StatusEffectsService> effects(const std::string& tenantID) const;
    std::shared_ptr<DBNode> lookUp(const ObjectID& objectID) const;
    void settle(const ObjectID& objectID, bool save, bool counted);

    std::string tenantID_;
    ServiceRegistry* services_ = nullptr;  // the shared registry when not given
    StatusEffectsOf effectsOf_;
    std::map<ObjectID, int> registry_;
    bool processingTimeline_ = false;
};

}  // namespace quorvia
