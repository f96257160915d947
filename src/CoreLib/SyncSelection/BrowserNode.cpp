/*
 * Holds one node of a folder tree whose choices are edited first and applied later: state 0 is
 * unchecked, 1 checked, -1 mixed. `setState` and `updateParents` keep a node and its ancestors
 * consistent, then `saveDesiredState` records what differs from `originalState_` and `syncByRule`
 * turns such differences into work. `fetchHappened_` tells whether the children are built; until
 * then saving and syncing stop at this node, and the search for chosen descendants asks the
 * mirror.
 */
#include "CoreLib/SyncSelection/BrowserNode.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Dispatch.h"

#include <fmt/format.h>

namespace quorvia {

BrowserNode::BrowserNode() = default;

BrowserNode::~BrowserNode()
{
    NotificationCenter::defaultCenter().removeObserver(this);
}

std::vector<BrowserNode::Ptr> BrowserNode::children()
{
    return children_;
}

void BrowserNode::setChildren(std::vector<Ptr> children)
{
    children_ = std::move(children);
}

// A request for 0 is stored as -1 while something below is chosen, so the resulting state can
// differ from the argument.
void BrowserNode::setState(std::int64_t state)
{
    if (state == 0 && hasSyncedDescendant(true))
        state = -1;
    state_ = state;
}

bool BrowserNode::hasSyncedDescendant(bool excludingSelf)
{
    if (!excludingSelf && (state_ == 1 || state_ == -1))
        return true;
    if (fetchHappened_) {
        for (const auto& child : children())
            if (child->hasSyncedDescendant(false))
                return true;
        return false;
    }
    // Not built yet: the mirror knows what was chosen below.
    auto container = dbNode();
    if (!container)
        return false;
    for (const auto& folder : container->foldersRecursive())
        if (folder->explicitlySynced())
            return true;
    return false;
}

void BrowserNode::updateParents()
{
    if (state_ == -1)
        return;
    // Goes bottom-up because each ancestor's test reads states settled just below it. With A > B >
    // C all 0, checking C turns B and A to -1; unchecking C clears B first, which lets A clear
    // too.
    for (auto ancestor = parent(); ancestor; ancestor = ancestor->parent()) {
        if (state_ == 1) {
            if (ancestor->state() == 0)
                ancestor->setState(-1);
            continue;
        }
        if (ancestor->state() != -1)
            continue;
        bool allUnchecked = true;
        for (const auto& child : ancestor->children())
            allUnchecked = allUnchecked && child->state() == 0;
        // The ancestor can still stay at -1: `setState` also finds folders chosen in the mirror
        // below a child that is not built.
        if (allUnchecked)
            ancestor->setState(0);
    }
    onMain([] { NotificationCenter::defaultCenter().post(kBrowserZeroReload); });
}

// The root and its direct children both give 0, a grandchild 1.
int BrowserNode::column() const
{
    int column = -1;
    for (auto ancestor = parent(); ancestor; ancestor = ancestor->parent())
        ++column;
    return std::max(column, 0);
}

std::shared_ptr<DBIFolder> BrowserNode::dbNode() const
{
    if (tenantID_.empty() || !entityMID_)
        return nullptr;
    auto manager = TenantManager::forTenant(tenantID_);
    auto dao = manager ? manager->dao() : nullptr;
    if (!dao)
        return nullptr;
    return dao->iFolder().objectWithID(entityMID_, true);
}

std::string BrowserNode::description() const
{
    return fmt::format("<{}: self.entityMID={}, self.name={}>", className(), entityMID_ ? entityMID_->uri() : "(null)",
                       X(name_));
}

void BrowserNode::saveDesiredState()
{
    if (state_ != originalState_) {
        if (auto container = dbNode())
            SyncStatusEffects::forTenant(tenantID_, ServiceRegistry::shared()).setDesiredSyncStatus(container, static_cast<int>(state_));
    }
    if (!fetchHappened_)
        return;
    for (const auto& child : children())
        child->saveDesiredState();
}

void BrowserNode::didBuildChildren(std::vector<Ptr> children)
{
    isLeaf_ = children.empty();
    children_ = std::move(children);
    fetchingChildren_ = false;
    fetchHappened_ = true;
    // The fields above are set before the post, so a receiver reading this node finds the new
    // children.
    NotificationCenter::defaultCenter().removeObserver(this);
    NotificationCenter::defaultCenter().post(kBrowserNodeChildrenFetched, {{"node", entityID_}, {"tenantID", tenantID_}});
}

std::shared_ptr<SyncManagerService> BrowserNode::syncManager() const
{
    auto manager = TenantManager::forTenant(tenantID_);
    return manager ? manager->sync() : nullptr;
}

// Changes from 0 or -1 to 1, and from 1 to 0, are handled here for the node as a whole. Others,
// such as 1 to -1 or -1 to 0, are left to the built children.
void BrowserNode::syncByRule()
{
    if ((originalState_ == 0 || originalState_ == -1) && state_ == 1) {
        synchronise();
        return;
    }
    if (originalState_ == 1 && state_ == 0) {
        unsynchronise();
        return;
    }
    if (!fetchHappened_)
        return;
    for (const auto& child : children())
        child->sync();
}

}  // namespace quorvia
