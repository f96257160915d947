/*
 * Represents a tenant in the tree and fetches its root containers when the row is opened. A
 * success notification for this tenant makes it read the visible containers from the tenant's
 * store and turn them into collection or folder rows; a failure shows an alert. Saving touches two
 * stores: the tenant's own choice goes into its general store record, which is not saved here,
 * while the containers' choices go into the tenant store, which is. The case-insensitive name
 * order used across the tree is also defined here.
 */
#include "CoreLib/SyncSelection/BrowserNodeTenant.h"

#include "CoreLib/Base/Alerts.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/SyncSelection/BrowserNodeIFolder.h"

#include <algorithm>
#include <cctype>

namespace quorvia {

bool browserNameLess(const std::string& a, const std::string& b)
{
    // Compares byte by byte in lower case, so "docs" and "Docs" are equal and "Doc" comes before
    // "Docs". The bytes are taken as unsigned because std::tolower is undefined for negative
    // values other than EOF.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

BrowserNodeTenant::BrowserNodeTenant()
{
    setIsLeaf(false);
    setIcon("browser-tenant");
}

std::shared_ptr<BrowserNodeTenant> BrowserNodeTenant::create(const DBTenant& tenant, const Ptr& parent)
{
    auto node = std::shared_ptr<BrowserNodeTenant>(new BrowserNodeTenant());
    node->setEntityID(tenant.entityID());
    // A tenant is its own tenant; child rows copy this value from their parent to find the right
    // store.
    node->setTenantID(tenant.entityID());
    node->setEntityMID(tenant.objectID());
    node->setName(tenant.name());
    node->setParent(parent);
    // The containers in the mirror tell the state only of a tenant chosen in part.
    std::shared_ptr<ManagedObjectContext> mirror;
    if (!tenant.synced() && tenant.syncStatus() != TenantSyncStatusUnsynced) {
        auto manager = TenantManager::forTenant(tenant.entityID());
        if (auto dao = manager ? manager->dao() : nullptr)
            mirror = dao->moc();
    }
    // The context is null for a fully synced or unsynced tenant. State and original state use the
    // same value, so a mixed tenant starts with -1 in both, unlike a mixed root container.
    node->setState(tenant.syncStatusUI(mirror));
    node->setOriginalState(tenant.syncStatusUI(mirror));
    return node;
}

std::shared_ptr<DBTenant> BrowserNodeTenant::tenant() const
{
    auto dao = GeneralStore::daoOf(ServiceRegistry::shared());
    return dao ? dao->tenant().objectWithID(entityMID(), true) : nullptr;
}

void BrowserNodeTenant::fetchChildren()
{
    // A waiting or already built row does not ask again.
    if (fetchingChildren() || fetchHappened())
        return;
    markFetching();
    auto& center = NotificationCenter::defaultCenter();
    std::weak_ptr<BrowserNode> weak = weak_from_this();
    // Removing before adding leaves one registration for this node, so an answer is not handled
    // twice.
    center.removeObserver(this, kGetRootIFoldersSuccessNotification);
    center.addObserver(this, kGetRootIFoldersSuccessNotification, [this, weak](const Notification& notification) {
        if (auto self = weak.lock())
            didRetrieveRootIFoldersSuccess(notification);
    });
    center.removeObserver(this, kGetRootIFoldersFailNotification);
    center.addObserver(this, kGetRootIFoldersFailNotification, [this, weak](const Notification&) {
        if (auto self = weak.lock())
            didRetrieveRootIFoldersFailure();
    });
    // The operation queue has no priorities: the fetch takes its turn behind what is queued.
    if (auto provider = DataProvider::forTenant(tenantID()))
        provider->retrieveRootIFolders();
}

void BrowserNodeTenant::didRetrieveRootIFoldersSuccess(const Notification& notification)
{
    // Tenant rows share this notification name; the identifier keeps one tenant's answer from
    // building another's children.
    if (stringValue(notification.userInfo, "tenant") != entityID())
        return;
    std::vector<Ptr> nodes;
    auto manager = TenantManager::forTenant(tenantID());
    auto dao = manager ? manager->dao() : nullptr;
    if (dao) {
        auto self = shared_from_this();
        for (const auto& container : dao->iFolder().findRootVisibleSortedByFilename()) {
            // Anything that is not a collection becomes a top-level folder row, for which a stored
            // mixed state is first given as unchecked. The rows keep the order of the query.
            if (auto collection = std::dynamic_pointer_cast<DBCollection>(container))
                nodes.push_back(BrowserNodeCollection::create(*collection, self));
            else
                nodes.push_back(BrowserNodeFolder::create(*container, self, BrowserNodeFolder::Level::Root));
        }
    }
    didBuildChildren(std::move(nodes));
}

void BrowserNodeTenant::didRetrieveRootIFoldersFailure()
{
    // The failure names no tenant: every tenant node waiting for its containers reports it, and
    // keeps waiting for a later success.
    Alerts::showAlertOnPreferences(L("root.content.retrieval.failure", "Errors"), "", nullptr,
                                   "root.content.retrieval.failure");
}

void BrowserNodeTenant::saveDesiredState()
{
    // An unchanged choice leaves the record alone. A changed one may also be -1, when only part of
    // the tenant is chosen.
    if (state() != originalState()) {
        if (auto record = tenant())
            record->setSyncStatus(static_cast<int>(state()));
    }
    // The children write their choices before the tenant store is saved below, so one save covers
    // the built levels. Children that were never built have no choices to write.
    for (const auto& child : children())
        child->saveDesiredState();
    auto manager = TenantManager::forTenant(tenantID());
    if (auto dao = manager ? manager->dao() : nullptr)
        dao->save();
}

void BrowserNodeTenant::synchronise()
{
    if (auto manager = syncManager())
        manager->syncTenant();
}

void BrowserNodeTenant::unsynchronise()
{
    if (auto manager = syncManager())
        manager->unsyncTenantIncludingExplicitlySyncedNodes(false);
}

}  // namespace quorvia
