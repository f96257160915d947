#pragma once

#include "Platform/NotificationCenter.h"
#include "Platform/ObjectID.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DBIFolder;
class SyncManagerService;

// Posted when a node's children were built: {"node": its entityID, "tenantID": its tenant}.
QV_NOTIFICATION_NAME(kBrowserNodeChildrenFetched);
// Posted after a user's change moved the ancestors of a node; the browser redraws.
QV_NOTIFICATION_NAME(kBrowserZeroReload);

// One row of the sync-selection tree: a tenant, collection or folder with its tri-state choice
// (1 checked, 0 unchecked, -1 mixed, the values of `DesiredSyncStatus`). Children are fetched
// from the server one level at a time and built from the mirror. Main thread only.
class BrowserNode : public std::enable_shared_from_this<BrowserNode> {
public:
    using Ptr = std::shared_ptr<BrowserNode>;

    BrowserNode();
    virtual ~BrowserNode();
    BrowserNode(const BrowserNode&) = delete;
    BrowserNode& operator=(const BrowserNode&) = delete;

    const std::string& entityID() const { return entityID_; }
    void setEntityID(std::string id) { entityID_ = std::move(id); }
    const std::optional<ObjectID>& entityMID() const { return entityMID_; }
    void setEntityMID(std::optional<ObjectID> id) { entityMID_ = std::move(id); }
    const std::string& tenantID() const { return tenantID_; }
    void setTenantID(std::string id) { tenantID_ = std::move(id); }
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    std::int64_t state() const { return state_; }
    // Stores the state, except that unchecking a node with a synced descendant leaves it mixed.
    void setState(std::int64_t state);
    std::int64_t originalState() const { return originalState_; }
    void setOriginalState(std::int64_t state) { originalState_ = state; }
    Ptr parent() const { return parent_.lock(); }
    void setParent(const Ptr& parent) { parent_ = parent; }
    bool isLeaf() const { return isLeaf_; }
    void setIsLeaf(bool leaf) { isLeaf_ = leaf; }
    bool fetchingChildren() const { return fetchingChildren_; }
    bool fetchHappened() const { return fetchHappened_; }
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

    // The built children; empty until built.
    virtual std::vector<Ptr> children();
    virtual void setChildren(std::vector<Ptr> children);
    // The name of the row's image; empty for none.
    virtual std::string icon() const { return icon_; }
    void setIcon(std::string icon) { icon_ = std::move(icon); }

    virtual void fetchChildren() {}
    // Writes a changed choice into the mirror, then the built children's.
    virtual void saveDesiredState();
    // Turns the confirmed choices into calls on the tenant's sync manager.
    virtual void sync() {}

    // Whether something below (and, unless `excludingSelf`, the node itself) is chosen.
    bool hasSyncedDescendant(bool excludingSelf);
    // Brings the ancestors in line after the user changed this node.
    void updateParents();
    // The browser column that shows the node (a tenant is in column 0).
    int column() const;
    // The node's container in its tenant store; none for the root and tenants.
    virtual std::shared_ptr<DBIFolder> dbNode() const;
    std::string description() const;

protected:
    void didBuildChildren(std::vector<Ptr> children);
    void markFetching() { fetchingChildren_ = true; }
    void markBuilt() { fetchHappened_ = true; }
    std::shared_ptr<SyncManagerService> syncManager() const;
    // The rule shared by tenants, collections and folders on the original and current states.
    void syncByRule();
    virtual void synchronise() {}
    virtual void unsynchronise() {}
    virtual std::string className() const { return "BrowserNode"; }

private:
    std::string entityID_;
    std::optional<ObjectID> entityMID_;
    std::string tenantID_;
    std::string name_;
    std::int64_t state_ = 0;
    std::int64_t originalState_ = 0;
    std::weak_ptr<BrowserNode> parent_;
    std::vector<Ptr> children_;
    bool isLeaf_ = false;
    std::string icon_;
    bool fetchingChildren_ = false;
    bool fetchHappened_ = false;
    bool enabled_ = true;
};

}  // namespace quorvia
