/*
 * Builds the tenant rows from the general store on first use, passes saving and syncing down to
 * them, and writes the general store once their choices are recorded.
 */
#include "CoreLib/SyncSelection/BrowserNodeRoot.h"

#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/SyncSelection/BrowserNodeTenant.h"

#include <algorithm>

namespace quorvia {

BrowserNodeRoot::BrowserNodeRoot()
{
    setName("Root");
    setEntityID("ROOT");
    // The tenants come from the local store, so there is no server fetch to wait for.
    markBuilt();
}

std::shared_ptr<BrowserNodeRoot> BrowserNodeRoot::create()
{
    return std::shared_ptr<BrowserNodeRoot>(new BrowserNodeRoot());
}

std::vector<BrowserNode::Ptr> BrowserNodeRoot::children()
{
    if (tenantsBuilt_)
        return BrowserNode::children();
    tenantsBuilt_ = true;
    auto dao = GeneralStore::daoOf(ServiceRegistry::shared());
    if (!dao)
        return {};
    auto tenants = dao->tenant().findValid();
    std::stable_sort(tenants.begin(), tenants.end(), [](const auto& a, const auto& b) {
        // The default flag decides first; names matter only between two tenants with the same
        // flag.
        if (a->isDefault() != b->isDefault())
            return a->isDefault();
        return browserNameLess(a->name(), b->name());
    });
    std::vector<Ptr> nodes;
    auto self = shared_from_this();
    for (const auto& tenant : tenants)
        nodes.push_back(BrowserNodeTenant::create(*tenant, self));
    setChildren(nodes);
    return nodes;
}

void BrowserNodeRoot::saveDesiredState()
{
    // The tenant rows put their choices into general store records, so this must run before that
    // store is saved.
    BrowserNode::saveDesiredState();
    if (auto dao = GeneralStore::daoOf(ServiceRegistry::shared()))
        dao->save();
}

void BrowserNodeRoot::sync()
{
    for (const auto& tenant : children())
        tenant->sync();
}

}  // namespace quorvia
