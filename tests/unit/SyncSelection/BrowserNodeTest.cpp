/*
 * Runs the tree of sync choices against mirrored tenant stores and compares three results: the
 * states the nodes show, the choices written to the stores, and the calls made to the sync
 * manager. Tenant nodes exist as soon as the tree is created; deeper levels appear only after a
 * fetch is started and its success notification is posted, which the tests do by hand. Clicks
 * change only the tree until saveDesiredState() and sync() are called. A state of 1 is checked, 0
 * unchecked and -1 mixed, in nodes and stores alike.
 */
#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/SyncSelection/BrowserNodeIFolder.h"
#include "CoreLib/SyncSelection/BrowserNodeRoot.h"
#include "CoreLib/SyncSelection/BrowserNodeTenant.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SecretStore.h"
#include "support/RecordedEvents.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

namespace quorvia::test {
namespace {

using States = std::map<std::string, std::int64_t>;

// Two tenants with real stores and data providers that hold what is asked of the server, a
// recording sync manager and alert presenter, on the virtual clock.
//   Zulu (default, synced): Beta (checked) > Four (checked), five; Zeta
//   Acme (unsynced): Alpha > One > Two > Three; Gamma (needs opt-in); Shared (top-level folder)
class BrowserNodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The random suffix keeps test processes that run at the same time out of each other's
        // directories.
        std::random_device random;
        root = std::filesystem::temp_directory_path() / ("quorvia-browser-" + std::to_string(random()));
        // The directories and environment variables are set before the registry is installed, so
        // that paths worked out from them fall below root. The resources directory is passed with
        // overwrite 0, so a value already in the environment wins over the source tree.
        std::filesystem::create_directories(root / "home");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv(kEnvResourcesDirectory, QUORVIA_SOURCE_DIR "/resources", 0);
        ::setenv("LANGUAGE", "en", 1);
        SecretStore::setShared(SecretStore::inMemory());

        // The mirror factories write service calls to the recorder, which syncCalls() reads later.
        // The data provider is replaced with one that leaves requests queued, so no level is built
        // until a test posts the answer.
        installTestRegistry(registry, [this](ServiceRegistry& services) {
            auto factories = mirrorServiceFactories(services, recorder);
            factories.dataProvider = heldDataProviders();
            return factories;
        }, RegistryStores::inMemory);
        alerts = std::dynamic_pointer_cast<ScriptedAlertPresenter>(registry->alertPresenter());

        // Acme comes before Zulu both here and by name, so finding Zulu first in the tree shows
        // that the account's default tenant decides the order.
        auto general = GeneralStore::daoOf(*registry);
        auto account = general->account().insertNew();
        account->setEntityID("me@example.com");
        account->setDefaultTenantID("zulu");
        for (auto [id, name] : {std::pair{"acme", "Acme"}, {"zulu", "Zulu"}}) {
            auto tenant = general->tenant().insertNew();
            tenant->setEntityID(id);
            tenant->setName(name);
            tenant->setFilename(name);
            tenant->setValid(true);
            tenant->setAccount(account);
        }
        general->save();
        // The tenants are registered once their records are saved and before their own stores are
        // filled, because dao() reaches a store through the tenant's TenantManager.
        for (const char* id : {"acme", "zulu"})
            registry->addTenant(id);

        auto acme = dao("acme");
        auto alpha = collection(acme, "alpha", "Alpha", true);
        auto one = folder(acme, "one", "One", alpha, true);
        auto two = folder(acme, "two", "Two", one, true);
        folder(acme, "three", "Three", two, false);
        collection(acme, "gamma", "Gamma", false)->setNeedsOptIn(true);
        // This folder has no parent and is marked as root, which places it beside the collections
        // at the tenant's first level instead of inside one of them.
        auto shared = acme->folder().insertNew();
        shared->setEntityID("shared");
        shared->setFilename("Shared");
        shared->setRoot(true);
        shared->setShared(true);
        acme->save();

        auto zulu = dao("zulu");
        auto beta = collection(zulu, "beta", "Beta", true);
        // Beta and Four each carry their own 1. The click rows need this: unchecking Beta alone
        // leaves it mixed because Four is still checked, while unchecking Four first lets Beta go
        // to 0.
        beta->setPrimitiveDesiredSyncStatus(1);
        folder(zulu, "four", "Four", beta, false)->setPrimitiveDesiredSyncStatus(1);
        folder(zulu, "five", "five", beta, false);
        collection(zulu, "zeta", "Zeta", false);
        zulu->save();
        // A tenant's status is kept in the general store, apart from its containers, so it needs
        // its own save.
        general->tenant().findByID("zulu")->setSyncStatus(1);
        general->save();

        // The tree is created last so that it starts from the finished records. A test that adds a
        // tenant afterwards has to create the tree again.
        tree = BrowserNodeRoot::create();
    }

    void TearDown() override
    {
        // The tree is let go before the pending queue runs and the registry is released, so work
        // still queued does not find the fixture's nodes in use.
        tree.reset();
        mainLoop->runPending();
        releaseTestRegistry(registry);
        // With an error code, remove_all reports a failed removal there instead of throwing out of
        // the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    static std::shared_ptr<DAOTenant> dao(const std::string& tenantID) { return TenantManager::forTenant(tenantID)->dao(); }
    static std::shared_ptr<DBCollection> collection(const std::shared_ptr<DAOTenant>& dao, const std::string& id,
                                                    const std::string& name, bool hasChildren)
    {
        // The helper leaves saving to its caller, so several records and later changes to them go
        // into the store with one save.
        auto record = dao->collection().insertNew();
        record->setEntityID(id);
        record->setName(name);
        record->setFilename(name);
        record->setRoot(true);
        record->setHasChildren(hasChildren);
        return record;
    }
    static std::shared_ptr<DBFolder> folder(const std::shared_ptr<DAOTenant>& dao, const std::string& id, const std::string& name,
                                            const std::shared_ptr<DBIFolder>& parent, bool hasChildren)
    {
        auto record = dao->folder().insertNew();
        record->setEntityID(id);
        record->setName(name);
        record->setFilename(name);
        record->setParent(parent);
        record->setHasChildren(hasChildren);
        return record;
    }

    // The node of that identifier among the built nodes.
    BrowserNode::Ptr node(const std::string& id)
    {
        // The search goes depth first through children already built and fetches nothing, so
        // ancestors must be opened beforehand: "three" is found only after acme, alpha, one and
        // two. It is a std::function because a lambda has to have a named type to call itself.
        std::function<BrowserNode::Ptr(const BrowserNode::Ptr&)> find = [&](const BrowserNode::Ptr& from) -> BrowserNode::Ptr {
            for (const auto& child : from->children()) {
                if (child->entityID() == id)
                    return child;
                if (auto found = find(child))
                    return found;
            }
            return nullptr;
        };
        auto found = find(tree);
        // An EXPECT is used because an ASSERT cannot return from a function that has a result.
        EXPECT_TRUE(found) << id;
        return found;
    }
    // Opens a node as the browser does and answers its fetch from the mirror.
    void open(const std::string& id)
    {
        // The fetch has to start before the success is posted. The key must also match the kind of
        // node: opening "beta" posts it as collectionID, "one" as folderID, and a container posted
        // under the wrong key stays fetching.
        auto opened = node(id);
        opened->fetchChildren();
        if (std::dynamic_pointer_cast<BrowserNodeTenant>(opened))
            post(kGetRootIFoldersSuccessNotification, {{"tenant", id}});
        else if (std::dynamic_pointer_cast<BrowserNodeCollection>(opened))
            post(kGetFoldersRetrieveSuccessNotification, {{"collectionID", id}});
        else
            post(kGetFoldersRetrieveSuccessNotification, {{"folderID", id}});
        ASSERT_TRUE(opened->fetchHappened()) << id;
    }
    // A click in the check strip: mixed and unchecked become checked, checked unchecked.
    void click(const std::string& id)
    {
        auto clicked = node(id);
        // The state asked for is not always the state reached: with Four checked, a click on Beta
        // asks for 0 and ends at -1. The ancestors are worked out afterwards, by updateParents(),
        // from the state actually reached.
        clicked->setState(clicked->state() == 1 ? 0 : 1);
        clicked->updateParents();
    }
    static void post(const char* name, UserInfo info) { NotificationCenter::defaultCenter().post(name, std::move(info)); }

    // The stored choice of every tenant and container.
    States mirror()
    {
        // Tenants and containers share one map keyed by identifier, so an identifier may be used
        // only once across the general store and both tenant stores.
        States states;
        for (const auto& tenant : GeneralStore::daoOf(*registry)->tenant().findAll())
            states[tenant->entityID()] = tenant->syncStatus();
        for (const char* tenantID : {"acme", "zulu"})
            for (const auto& container : dao(tenantID)->iFolder().findAll())
                states[container->entityID()] = container->desiredSyncStatus();
        return states;
    }
    States shownStates()
    {
        // Only levels already opened are included, so two snapshots can be compared only if no
        // level was opened between them.
        States states;
        std::function<void(const BrowserNode::Ptr&)> walk = [&](const BrowserNode::Ptr& from) {
            for (const auto& child : from->children()) {
                states[child->entityID()] = child->state();
                walk(child);
            }
        };
        walk(tree);
        return states;
    }
    std::vector<std::string> syncCalls() const { return recordedStartingWith(*recorder, "sync."); }
    std::size_t heldRequests(const std::string& tenantID) { return DataProvider::forTenant(tenantID)->getRestActions().size(); }

    // Members are destroyed in reverse order, so the virtual queue, declared first, outlives the
    // registry and the tree.
    ScopedVirtualMainQueue mainLoop;
    std::filesystem::path root;
    std::shared_ptr<SessionRecorder> recorder = std::make_shared<SessionRecorder>();
    std::shared_ptr<ServiceRegistry> registry;
    std::shared_ptr<ScriptedAlertPresenter> alerts;
    std::shared_ptr<BrowserNodeRoot> tree;
};

// The nodes in opened are opened in order, so a parent must stand before its children. Empty shown
// and written maps mean that the clicks cancelled each other out.
struct ClickRow {
    const char* name;
    std::vector<std::string> opened;
    std::vector<std::string> clicks;
    States shown;                     // states that differ from those first shown
    States written;                   // what the save changes in the mirror
    std::vector<std::string> calls;   // the sync manager's calls
};

TEST_F(BrowserNodeTest, ClickSequencesShowSaveAndSyncAsChosen)
{
    // A node that ends mixed is saved as -1 but leads to no sync call. Checking Three therefore
    // writes five states and makes one call, for Three alone. When Four and Beta are both
    // unchecked, the single call is for Beta, the container above.
    const ClickRow rows[] = {
        {"unchecking a collection above a checked folder leaves it mixed", {"zulu", "beta"}, {"beta"},
         {{"beta", -1}}, {{"beta", -1}}, {}},
        {"a deep check makes every unchecked ancestor mixed", {"acme", "alpha", "one", "two"}, {"three"},
         {{"three", 1}, {"two", -1}, {"one", -1}, {"alpha", -1}, {"acme", -1}},
         {{"three", 1}, {"two", -1}, {"one", -1}, {"alpha", -1}, {"acme", -1}},
         {"sync.syncFolder three"}},
        {"unchecking it again takes the ancestors back, bottom-up", {"acme", "alpha", "one", "two"}, {"three", "three"},
         {}, {}, {}},
        {"a check under a checked collection leaves the collection checked", {"zulu", "beta"}, {"five"},
         {{"five", 1}}, {{"five", 1}}, {"sync.syncFolder five"}},
        {"an unopened tenant unchecks to unchecked", {}, {"zulu"},
         {{"zulu", 0}}, {{"zulu", 0}}, {"sync.unsyncTenant zulu"}},
        {"an opened tenant with a checked child unchecks to mixed", {"zulu"}, {"zulu"},
         {{"zulu", -1}}, {{"zulu", -1}}, {}},
        {"checking an unchecked tenant synchronises it whole", {}, {"acme"},
         {{"acme", 1}}, {{"acme", 1}}, {"sync.syncTenant acme"}},
        {"unchecking a checked collection without checked folders unsynchronises it", {"zulu", "beta"}, {"four", "beta"},
         {{"four", 0}, {"beta", 0}}, {{"four", 0}, {"beta", 0}}, {"sync.unsyncCollection beta"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tree = BrowserNodeRoot::create();
        for (const auto& id : row.opened)
            open(id);
        // Taken after the levels are opened and before the clicks, so it has an entry for each
        // node compared below; at() would throw for a missing one.
        const States first = shownStates();
        for (const auto& id : row.clicks)
            click(id);

        States changed;
        for (const auto& [id, state] : shownStates())
            if (first.at(id) != state)
                changed[id] = state;
        EXPECT_EQ(changed, row.shown);

        const States before = mirror();
        // The recorder keeps the calls of earlier rows, so this count marks where the calls of the
        // current row begin.
        const std::size_t eventsBefore = syncCalls().size();
        tree->saveDesiredState();
        tree->sync();
        States written;
        for (const auto& [id, state] : mirror())
            if (before.at(id) != state)
                written[id] = state;
        EXPECT_EQ(written, row.written);
        // syncCalls() returns a new vector each time; the local copy makes both iterators belong
        // to the same one.
        auto calls = syncCalls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + eventsBefore, calls.end()), row.calls);

        // Back to the fixture's choices for the next row.
        for (const auto& [id, state] : before) {
            // The map does not say which store an identifier belongs to, so each one is looked up
            // in all three.
            if (auto tenant = GeneralStore::daoOf(*registry)->tenant().findByID(id))
                tenant->setSyncStatus(static_cast<int>(state));
            for (const char* tenantID : {"acme", "zulu"})
                if (auto container = dao(tenantID)->iFolder().findByID(id))
                    container->setPrimitiveDesiredSyncStatus(static_cast<int>(state));
        }
        GeneralStore::daoOf(*registry)->save();
        dao("acme")->save();
        dao("zulu")->save();
    }
}

TEST_F(BrowserNodeTest, LevelsAreBuiltInOrderWithLeavesIconsAndOptInDisabled)
{
    auto tenants = tree->children();
    ASSERT_EQ(tenants.size(), 2u);
    EXPECT_EQ(tenants[0]->name(), "Zulu") << "the default tenant comes first";
    EXPECT_EQ(tenants[1]->name(), "Acme");
    EXPECT_EQ(tenants[0]->state(), 1);
    EXPECT_EQ(tenants[0]->column(), 0);

    open("acme");
    auto containers = node("acme")->children();
    ASSERT_EQ(containers.size(), 3u);
    EXPECT_EQ(containers[0]->entityID(), "alpha");
    EXPECT_EQ(containers[1]->entityID(), "gamma");
    EXPECT_FALSE(containers[1]->enabled()) << "a collection that needs opt-in cannot be used";
    // Only the beginning is compared, which leaves the wording inside the brackets open.
    EXPECT_THAT(containers[1]->name(), ::testing::StartsWith("Gamma ("));
    EXPECT_EQ(containers[2]->icon(), "browser-folder-shared");
    EXPECT_TRUE(containers[2]->isLeaf());
    EXPECT_EQ(containers[0]->icon(), "browser-collection-private");
    EXPECT_FALSE(containers[0]->isLeaf());
    EXPECT_EQ(containers[0]->column(), 1);

    open("zulu");
    open("beta");
    auto folders = node("beta")->children();
    ASSERT_EQ(folders.size(), 2u);
    // By plain character codes "Four" would come first, since a capital F sorts before a small f.
    // Ignoring case, the second letters decide, and i comes before o.
    EXPECT_EQ(folders[0]->name(), "five") << "sub-folders by name, case-insensitively";
    EXPECT_EQ(folders[1]->name(), "Four");
    EXPECT_EQ(folders[1]->state(), 1);
}

TEST_F(BrowserNodeTest, FetchesRunOnceAndOnlyTheirOwnSuccessBuildsTheLevel)
{
    auto acme = node("acme");
    acme->fetchChildren();
    // The number of requests one opening makes is left open; what matters is that it does not grow
    // on a second call, either during the fetch or after it.
    const std::size_t held = heldRequests("acme");
    EXPECT_GE(held, 1u);
    acme->fetchChildren();
    EXPECT_EQ(heldRequests("acme"), held);
    EXPECT_TRUE(acme->fetchingChildren());

    post(kGetRootIFoldersSuccessNotification, {{"tenant", "zulu"}});
    EXPECT_TRUE(acme->fetchingChildren()) << "another tenant's success leaves the node fetching";
    post(kGetRootIFoldersSuccessNotification, {{"tenant", "acme"}});
    EXPECT_TRUE(acme->fetchHappened());
    acme->fetchChildren();
    EXPECT_EQ(heldRequests("acme"), held) << "a second open does not fetch again";

    auto alpha = node("alpha");
    alpha->fetchChildren();
    // The first post has the right key with another container's identifier, the second the right
    // identifier under the folder key. Neither may end Alpha's fetch.
    post(kGetFoldersRetrieveSuccessNotification, {{"collectionID", "gamma"}});
    post(kGetFoldersRetrieveSuccessNotification, {{"folderID", "alpha"}});
    EXPECT_TRUE(alpha->fetchingChildren()) << "a success for another container leaves it fetching";
    post(kGetFoldersRetrieveSuccessNotification, {{"collectionID", "alpha"}});
    EXPECT_TRUE(alpha->fetchHappened());
    EXPECT_EQ(alpha->children().size(), 1u);
}

TEST_F(BrowserNodeTest, AFailedRootFetchAlertsOncePerFetchingTenantAndKeepsWaiting)
{
    node("acme")->fetchChildren();
    node("zulu")->fetchChildren();
    // The failure names no tenant, so both fetching nodes report it. After Acme succeeds only Zulu
    // is still fetching, and the second failure brings the total from two to three.
    post(kGetRootIFoldersFailNotification, {});
    auto presented = alerts->presented();
    ASSERT_EQ(presented.size(), 2u);
    for (const auto& alert : presented) {
        EXPECT_EQ(alert.identifier, "root.content.retrieval.failure");
        EXPECT_TRUE(alert.attachToPreferences);
        EXPECT_TRUE(alert.message.empty());
    }
    EXPECT_TRUE(node("acme")->fetchingChildren());
    post(kGetRootIFoldersSuccessNotification, {{"tenant", "acme"}});
    EXPECT_TRUE(node("acme")->fetchHappened()) << "a later success still builds the level";
    post(kGetRootIFoldersFailNotification, {});
    EXPECT_EQ(alerts->presented().size(), 3u) << "only the tenant still fetching reports";
}

TEST_F(BrowserNodeTest, ATenantWithoutContainersBecomesALeafAndPostsItsChildren)
{
    auto general = GeneralStore::daoOf(*registry);
    auto empty = general->tenant().insertNew();
    empty->setEntityID("empty");
    empty->setName("Empty");
    empty->setFilename("Empty");
    empty->setValid(true);
    general->save();
    registry->addTenant("empty");
    tree = BrowserNodeRoot::create();

    std::vector<UserInfo> fetched;
    int owner = 0;
    // The address of owner serves as the observer's key. The callback holds a reference to the
    // local vector, so it is removed before the vector goes out of scope.
    NotificationCenter::defaultCenter().addObserver(&owner, kBrowserNodeChildrenFetched,
                                                    [&](const Notification& note) { fetched.push_back(note.userInfo); });
    auto tenant = node("empty");
    // Before the fetch the tenant cannot be known to be empty, so it still counts as a node that
    // can be opened.
    EXPECT_FALSE(tenant->isLeaf());
    open("empty");
    NotificationCenter::defaultCenter().removeObserver(&owner);
    EXPECT_TRUE(tenant->isLeaf());
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(stringValue(fetched[0], "node"), "empty");
}

}  // namespace
}  // namespace quorvia::test
