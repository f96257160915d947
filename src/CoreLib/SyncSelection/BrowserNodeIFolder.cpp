/*
 * Builds the tree rows for collections and folders and loads their sub-folders one level at a
 * time. Opening a row registers for the folder fetch's success and queues the request; when an
 * answer names this row, the children are read from the tenant's local records, sorted by name and
 * handed to the base class. The create functions copy a record's identity, name and sync choice
 * into a new row. When choices are applied, the base class's rule leads to synchronise or
 * unsynchronise, which pass the row's identifier to the tenant's sync manager.
 */
#include "CoreLib/SyncSelection/BrowserNodeIFolder.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/Services/SyncManagerService.h"
#include "CoreLib/DataProvider/Folder/DPFolderChildren.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/SyncSelection/BrowserNodeTenant.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvia {

void BrowserNodeIFolder::fetchFolders(bool ofCollection)
{
    // Either flag ends the call, so opening a row again neither queues a second request nor
    // rebuilds its children.
    if (fetchingChildren() || fetchHappened())
        return;
    markFetching();
    auto& center = NotificationCenter::defaultCenter();
    // The observer holds a weak pointer, so its registration does not keep the node alive; the
    // locked pointer does so while an answer is handled.
    std::weak_ptr<BrowserNode> weak = weak_from_this();
    center.removeObserver(this, kGetFoldersRetrieveSuccessNotification);
    center.addObserver(this, kGetFoldersRetrieveSuccessNotification, [this, weak, ofCollection](const Notification& notification) {
        if (auto self = weak.lock())
            didRetrieveFolders(notification, ofCollection);
    });
    auto provider = DataProvider::forTenant(tenantID());
    if (!provider)
        return;
    // The next level's leaves need each folder's has-subfolders field, asked for before the
    // request is queued.
    auto fetch = ofCollection ? DPFolderChildren::forCollection(entityID(), false) : DPFolderChildren::forFolder(entityID(), false);
    fetch->setRetrieveHasSubfolders(true);
    provider->executeProvider(fetch);
}

void BrowserNodeIFolder::didRetrieveFolders(const Notification& notification, bool ofCollection)
{
    // Other rows can observe the same notification, so each picks out its own answer. One without
    // the identifier compares unequal to entityID() and is ignored.
    if (stringValue(notification.userInfo, ofCollection ? "collectionID" : "folderID") != entityID())
        return;
    std::vector<Ptr> nodes;
    auto manager = TenantManager::forTenant(tenantID());
    auto dao = manager ? manager->dao() : nullptr;
    std::shared_ptr<DBIFolder> container;
    if (dao) {
        if (ofCollection)
            container = dao->collection().findByID(entityID());
        else
            container = dao->folder().findByID(entityID());
    }
    // Without a store or a record the list stays empty, and didBuildChildren still receives it.
    if (container) {
        auto self = shared_from_this();
        // Children that are not DBFolder records fail the cast and get no row.
        for (const auto& child : container->children())
            if (auto folder = std::dynamic_pointer_cast<DBFolder>(child))
                nodes.push_back(BrowserNodeFolder::create(*folder, self, BrowserNodeFolder::Level::Sub));
        // Names that differ only in case compare as equal and keep the order of the records.
        std::stable_sort(nodes.begin(), nodes.end(), [](const Ptr& a, const Ptr& b) { return browserNameLess(a->name(), b->name()); });
    }
    didBuildChildren(std::move(nodes));
}

std::shared_ptr<BrowserNodeCollection> BrowserNodeCollection::create(const DBCollection& collection, const Ptr& parent)
{
    // The constructor is protected, so std::make_shared cannot reach it.
    auto node = std::shared_ptr<BrowserNodeCollection>(new BrowserNodeCollection());
    node->setEntityID(collection.entityID());
    node->setTenantID(parent->tenantID());
    node->setEntityMID(collection.objectID());
    node->setParent(parent);
    if (collection.needsOptIn()) {
        node->setName(fmt::format("{} ({})", collection.filename(), L("sync.options.opt.in.required", "Preferences")));
        node->setEnabled(false);
    } else {
        node->setName(collection.filename());
    }
    // Only 1 counts as checked here: for a stored -1, setState is given 0 while the original state
    // keeps -1, so the two can differ before the user touches the row.
    node->setState(collection.desiredSyncStatusUI() == 1 ? 1 : 0);
    node->setOriginalState(collection.desiredSyncStatusUI());
    node->setIsLeaf(!collection.hasChildren());
    node->setShared(collection.shared());
    return node;
}

std::string BrowserNodeCollection::icon() const
{
    return shared() ? "browser-collection-shared" : "browser-collection-private";
}

void BrowserNodeCollection::synchronise()
{
    if (auto manager = syncManager())
        manager->syncCollection(entityID());
}

void BrowserNodeCollection::unsynchronise()
{
    if (auto manager = syncManager())
        manager->unsyncCollection(entityID());
}

std::shared_ptr<BrowserNodeFolder> BrowserNodeFolder::create(const DBIFolder& folder, const Ptr& parent, Level level)
{
    auto node = std::shared_ptr<BrowserNodeFolder>(new BrowserNodeFolder());
    node->setEntityID(folder.entityID());
    node->setTenantID(parent->tenantID());
    node->setEntityMID(folder.objectID());
    node->setParent(parent);
    node->setName(folder.filename());
    const int mirrorState = folder.desiredSyncStatusUI();
    // For a stored -1, a Root folder gives setState 0 and a Sub folder gives it -1; both keep -1
    // as the original state. Stored 0 and 1 pass unchanged at either level.
    node->setState(level == Level::Root ? (mirrorState == 1 ? 1 : 0) : mirrorState);
    node->setOriginalState(mirrorState);
    node->setIsLeaf(!folder.hasChildren());
    node->setShared(folder.shared());
    return node;
}

std::string BrowserNodeFolder::icon() const
{
    return shared() ? "browser-folder-shared" : "browser-folder-private";
}

void BrowserNodeFolder::synchronise()
{
    // The desired status is already written by the save.
    if (auto manager = syncManager())
        manager->syncFolder(entityID(), false);
}

void BrowserNodeFolder::unsynchronise()
{
    if (auto manager = syncManager())
        manager->unsyncFolder(entityID());
}

}  // namespace quorvia
