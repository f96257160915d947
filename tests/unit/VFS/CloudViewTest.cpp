/*
 * Checks how the cloud view limits its fetches, keeps listings fresh, refreshes the desktop when
 * content arrives, and follows its on/off switch. The fixture puts one tenant into a store on disk
 * and hands it to a VFS; tests then change records or post notifications and read the effects from
 * the SessionRecorder. Time in those tests is virtual and moves when a test advances it. The last
 * test is separate: it drives CloudFetch with hand-operated requests, using real threads and real
 * time.
 */
#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/App/SessionRecorder.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DPAbstract.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "CoreLib/Persistence/RecordFolders.h"
#include "CoreLib/VFS/CloudView/CloudView.h"
#include "CoreLib/VFS/VFS.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/UserDefaults.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace quorvia::test {
namespace {

// A cloud view over tenant "t1" ("Acme": collection "Projects" holding folder "Plans") on a
// virtual clock, with the desktop refreshes and the messages to the file-manager extension
// recorded. The tenant has no server client here: fetches leave only their dates behind.
class CloudViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run side by side out of each other's folders.
        folder = std::filesystem::temp_directory_path() / ("quorvia-cloud-view-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        installTestRegistry(registry, scriptedServiceFactories(recorder));
        registry->setUserDefaults(std::make_shared<UserDefaults>((folder / "defaults.plist").string()));
        // Works because the scripted factories were installed above; with another kind of general
        // store the cast would give null.
        std::dynamic_pointer_cast<ScriptedGeneralStore>(registry->generalStore())->setTenants({{"t1", "Acme"}});
        // Nothing is mounted there. The path serves as the start of the refreshed paths, as in
        // "/mnt/Quorvia/Acme/Projects/Plans".
        registry->context()->setMountPath("/mnt/Quorvia");

        store = ManagedObjectStore::openTenant((folder / "t1").string(), true, RecordFolders::of(registry->context()));
        ContentKeeper::of(ServiceRegistry::shared()).watchDeletions(*store);
        store->mainQueueManagedObjectContext()->setTenantID("t1");
        // The data-access object works on two contexts: its plain accessors use the main-queue
        // one, and those starting with p_ use the persistent-store one.
        dao = std::make_shared<DAOTenant>("t1", store->mainQueueManagedObjectContext(),
                                          store->persistentStoreManagedObjectContext());
        collection = dao->collection().insertNew();
        collection->setEntityID("c1");
        collection->setName("Projects");
        collection->setFilename("Projects");
        collection->setRoot(true);
        plans = dao->folder().insertNew();
        plans->setEntityID("f1");
        plans->setName("Plans");
        plans->setFilename("Plans");
        plans->setParent(collection);
        // Saved so that the persistent-store context can find the records too; a later test looks
        // up "f1" through it.
        dao->save();

        DriveEnvironment environment;
        // Any other tenant id gives null. The lambda uses this fixture's dao, so the drive must
        // not outlive the fixture.
        environment.tenantDao = [this](const std::string& id) { return id == "t1" ? dao : nullptr; };
        vfs = std::make_shared<VFS>(environment);
    }
    void TearDown() override
    {
        // The drive is let go first, while the registry and the tenant's data are still there.
        vfs.reset();
        releaseTestRegistry(registry);
        // Passing an error code keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    int recorded(const std::string& event) const
    {
        // Compares whole events, so a refresh of "Projects" is not mistaken for one of
        // "Projects/Plans".
        auto events = recorder->events();
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
    void postFoldersArrived(const ObjectID& container)
    {
        // Callers check the effects straight afterwards without running the loop, so the observers
        // have to act within this call.
        NotificationCenter::defaultCenter().post(kGetFoldersRetrieveSuccessNotification,
                                                 {{"tenantID", std::string("t1")}, {"iFolderMID", container}});
    }

    ScopedVirtualMainQueue loop;
    std::shared_ptr<SessionRecorder> recorder = std::make_shared<SessionRecorder>();
    std::filesystem::path folder;
    std::shared_ptr<ServiceRegistry> registry;
    std::shared_ptr<ManagedObjectStore> store;
    std::shared_ptr<DAOTenant> dao;
    std::shared_ptr<DBCollection> collection;
    std::shared_ptr<DBFolder> plans;
    std::shared_ptr<VFS> vfs;
};

TEST_F(CloudViewTest, FetchesOfTheSameTenantOrContainerAreAtLeastTenSecondsApart)
{
    auto& cloudView = vfs->cloudView();
    const auto start = mainQueue().now();
    struct Step {
        double at;  // seconds after the start
        double expectedLastFetch;
    };
    // At 3 and 9.9 seconds the fetch at 0 is too recent and its date stays. At 10 exactly ten
    // seconds have passed, which is enough, and the date moves on. At 12 only two seconds have
    // passed since then, so it remains 10.
    for (const Step& step : {Step{0, 0}, Step{3, 0}, Step{9.9, 0}, Step{10, 10}, Step{12, 10}}) {
        // Advances by the difference to the wanted time: going from 3 to 9.9 seconds moves the
        // clock by 6.9.
        loop->advance(start + step.at - mainQueue().now());
        // The two calls keep their dates separately, by tenant id and by the container's object
        // URI, so both limits are tested at every step.
        cloudView.fetchRootIFoldersForTenant("t1");
        cloudView.fetchContentFor(plans);
        EXPECT_DOUBLE_EQ(cloudView.collectionFetches().at("t1") - start, step.expectedLastFetch) << step.at;
        EXPECT_DOUBLE_EQ(cloudView.fetchRegistry().at(plans->objectID().uri()) - start, step.expectedLastFetch)
            << step.at;
    }
    // Another container in the same second is fetched too.
    cloudView.fetchContentFor(collection);
    // The collection is new to the registry, so the recent fetch of "Plans" does not hold it back.
    // A null container, next, adds no entry.
    EXPECT_EQ(cloudView.fetchRegistry().size(), 2u);
    cloudView.fetchContentFor(nullptr);
    EXPECT_EQ(cloudView.fetchRegistry().size(), 2u);
}

// Repeated listings of a folder are answered from what the last one read, until anything
// its context shows changes: a page saved on the store's queue (before and after it is merged
// into the main context), an unsaved change on the main thread, a save there, a rollback.
TEST_F(CloudViewTest, ARepeatedListingShowsEveryChangeOfTheMirrorAtOnce)
{
    vfs->cloudView().setEnabled(true);
    registry->vfs()->setCloudViewEnabled(true);  // what the records ask
    // A document with its file in "Plans", made through the main context's data-access objects
    // or, on the store's queue, through the persistent-store context's.
    auto addFile = [&](bool storeQueue, const std::string& name) {
        // With storeQueue true the caller has to be on the store's queue already, which is why
        // those calls are wrapped in onStoreQueue.
        auto document = (storeQueue ? dao->p_document() : dao->document()).insertNew();
        document->setEntityID("d-" + name);
        auto file = (storeQueue ? dao->p_file() : dao->file()).insertNew();
        file->setEntityID("f-" + name);
        file->setFilename(name);
        file->setDocument(document);
        // The folder is looked up through the same context as the file, so that both ends of the
        // relation belong to one context.
        file->setParent((storeQueue ? dao->p_folder() : dao->folder()).findByID("f1"));
        if (storeQueue)
            dao->p_document().saveToPersistentStore();
        else
            dao->save();
    };
    // Waits for the work to finish, so a change is complete before the next listing is taken.
    auto onStoreQueue = [&](const std::function<void()>& work) { dao->p_moc()->performAndWait(work); };
    // The listing's order is not under test, so names are sorted before comparing.
    auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };
    auto listing = [&] { return sorted(vfs->visibleChildNames(*plans)); };
    addFile(false, "a.txt");
    // This first listing also fills whatever later ones are answered from, so the cases below test
    // that the change is noticed.
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.txt"}));

    struct Case {
        const char* change;
        std::function<void()> make;
        std::vector<std::string> shown;
    };
    // The cases build on one another and can't be reordered: "b.txt" from the first becomes
    // "c.txt" in the second, and the rollback needs the unsaved rename before it. In the first
    // case the loop is not run after the save, so the main context has not merged the new file
    // when it is listed.
    const Case cases[] = {
        {"a page saved on the store's queue, not yet merged", [&] { onStoreQueue([&] { addFile(true, "b.txt"); }); },
         {"a.txt", "b.txt"}},
        {"a rename saved on the store's queue, merged",
         [&] {
             onStoreQueue([&] {
                 dao->p_file().findByID("f-b.txt")->setFilename("c.txt");
                 dao->p_document().saveToPersistentStore();
             });
             // Runs the main loop, for at most five seconds, until the main context shows the new
             // name. The listing after it therefore sees the merged state, unlike in the first
             // case.
             loop->runUntil([&] { return dao->file().findByID("f-b.txt")->filename() == "c.txt"; }, 5);
         },
         {"a.txt", "c.txt"}},
        {"an unsaved rename on the main thread", [&] { dao->file().findByID("f-a.txt")->setFilename("z.txt"); },
         {"c.txt", "z.txt"}},
        {"the rename rolled back", [&] { dao->moc()->rollback(); }, {"a.txt", "c.txt"}},
        {"a deletion mark saved on the main thread",
         [&] {
             // The record stays in the store; the mark alone has to hide the file from the
             // listing.
             dao->file().findByID("f-a.txt")->setMarkedForDeletion(true);
             dao->save();
         },
         {"c.txt"}},
    };
    for (const auto& step : cases) {
        step.make();
        EXPECT_EQ(listing(), step.shown) << step.change;
        // The second listing has no change before it, so a stored answer must match the fresh one.
        EXPECT_EQ(listing(), step.shown) << step.change << ", listed again";
    }
}

TEST_F(CloudViewTest, ArrivedContentMarksTheContainerAndRefreshesItOnTheDesktop)
{
    vfs->cloudView().setEnabled(true);
    postFoldersArrived(plans->objectID());
    // The flag is set on the record itself, while the refresh below is seen as an event in the
    // recorder.
    EXPECT_TRUE(plans->childrenFetched());
    EXPECT_EQ(recorded("workspace.refreshPaths /mnt/Quorvia/Acme/Projects/Plans"), 1);

    struct Search {
        Value filter;
        const char* refreshed;
    };
    // A search names its container in one of two ways: a collection id with an empty folder, or a
    // folder id with no collections. The path refreshed must follow whichever is filled in.
    const Search searches[] = {
        {ValueMap{{"collections", ValueList{std::string("c1")}}, {"folder", std::string()}}, "/mnt/Quorvia/Acme/Projects"},
        {ValueMap{{"collections", ValueList{}}, {"folder", std::string("f1")}}, "/mnt/Quorvia/Acme/Projects/Plans"},
    };
    for (const auto& search : searches) {
        // Cleared so that the count of 1 belongs to this search alone.
        recorder->clear();
        NotificationCenter::defaultCenter().post(kGetDocumentsSuccessNotification,
                                                 {{"tenantID", std::string("t1")}, {"filter", search.filter}});
        EXPECT_EQ(recorded(std::string("workspace.refreshPaths ") + search.refreshed), 1) << search.refreshed;
    }

    // A container that is gone is ignored.
    auto gone = plans->objectID();
    dao->folder().deleteObject(plans, false);
    dao->save();
    recorder->clear();
    postFoldersArrived(gone);
    // Demands no events at all, so that a refresh of some other path would fail too.
    EXPECT_TRUE(recorder->events().empty());
}

TEST_F(CloudViewTest, TheSwitchIsPersistedObservesOnceAndTellsTheExtension)
{
    EXPECT_FALSE(vfs->cloudView().enabled()) << "an absent default means off";
    std::vector<bool> announced;
    // Its address identifies the observer, so the observer is removed while this variable and the
    // vector it fills still exist.
    int listener = 0;
    NotificationCenter::defaultCenter().addObserver(&listener, kCloudViewEnabledDidChangeNotification, [&](const Notification& note) {
        announced.push_back(boolValue(note.userInfo, "enabled").value_or(false));
    });
    // Switched on twice, by two routes: through the drive, then through the cloud view itself.
    // Both calls are announced and both send a message to the extension, even though the second
    // changes nothing.
    vfs->setCloudViewEnabled(true);
    vfs->cloudView().setEnabled(true);
    NotificationCenter::defaultCenter().removeObserver(&listener);
    EXPECT_EQ(announced, (std::vector<bool>{true, true})) << "views showing the switch hear of it";
    EXPECT_EQ(recorded(std::string("finder.send ") + kMessageCloudViewStatusUpdated), 2);
    // Reads the file through a new UserDefaults object, so the setting must have reached the disk
    // and not just the memory of the first one.
    EXPECT_TRUE(UserDefaults((folder / "defaults.plist").string()).boolForKey(kSettingsEnableCloudView));
    postFoldersArrived(plans->objectID());
    // One post leads to one refresh. Had the second switching-on added another observer, there
    // would be two.
    EXPECT_EQ(recorded("workspace.refreshPaths /mnt/Quorvia/Acme/Projects/Plans"), 1) << "observed once";

    // A new drive service (a restart) starts in the stored state.
    EXPECT_TRUE(std::make_shared<VFS>(vfs->environment())->cloudViewEnabled());

    vfs->cloudView().setEnabled(false);
    EXPECT_FALSE(vfs->cloudViewEnabled());
    recorder->clear();
    postFoldersArrived(plans->objectID());
    EXPECT_TRUE(recorder->events().empty()) << "no longer observed";
}

// A server request that ends, or fails an attempt, when the test says so.
class StubFetchRequest : public DPAbstract {
public:
    // Does nothing, so a request moves on only when the test calls done or incrementFailuresCount.
    void start() override {}
};

// What a drive call waiting for a fetch is told: the requests ended, an attempt of one failed
// (also before the wait began, but not before the fetch was made), or the bound passed.
TEST(CloudFetchTest, AWaitEndsWithTheRequestsWithAFailedAttemptOrAtItsBound)
{
    using Outcome = CloudFetch::Outcome;
    struct Case {
        const char* name;
        std::function<void(StubFetchRequest& folders, StubFetchRequest& documents)> before;  // before the fetch
        std::function<void(StubFetchRequest& folders, StubFetchRequest& documents)> after;   // after it
        Outcome expected;
    };
    // A failed attempt outweighs an ending: in the fourth case both requests have ended, yet the
    // result is Failed. In the last case the failure comes before the fetch is made, so it does
    // not count and the result is Arrived. An empty function means there is nothing to do at that
    // point.
    const Case cases[] = {
        {"both ended", {}, [](auto& f, auto& d) { f.done(); d.done(); }, Outcome::Arrived},
        {"one still runs", {}, [](auto& f, auto&) { f.done(); }, Outcome::TimedOut},
        {"an attempt failed and is tried again", {}, [](auto& f, auto& d) { f.done(); d.incrementFailuresCount(); }, Outcome::Failed},
        {"an attempt failed, then the request ended", {}, [](auto& f, auto& d) { d.incrementFailuresCount(); d.done(); f.done(); },
         Outcome::Failed},
        {"a failure older than the fetch", [](auto&, auto& d) { d.incrementFailuresCount(); }, [](auto& f, auto& d) { f.done(); d.done(); },
         Outcome::Arrived},
    };
    for (const auto& each : cases) {
        auto folders = std::make_shared<StubFetchRequest>();
        auto documents = std::make_shared<StubFetchRequest>();
        if (each.before)
            each.before(*folders, *documents);
        // The null entry stands for a request that does not exist. It must not hold up the wait,
        // or the cases with both requests ended could not arrive.
        auto fetch = CloudFetch::make({folders, documents, nullptr}, nullptr);
        each.after(*folders, *documents);
        // The case with a request still running uses up this whole time, so the bound is kept
        // short.
        EXPECT_EQ(fetch->wait(std::chrono::milliseconds(100), true), each.expected) << each.name;
    }

    // A request that ends on another thread while the drive's thread waits wakes the wait.
    auto folders = std::make_shared<StubFetchRequest>();
    auto fetch = CloudFetch::make({folders}, nullptr);
    std::thread finisher([folders] { folders->done(); });
    // The thread may end the request before or after this wait begins, and the result must be the
    // same. The one-minute bound is so generous that a missed wake-up shows as TimedOut.
    EXPECT_EQ(fetch->wait(std::chrono::minutes(1), true), Outcome::Arrived);
    finisher.join();
    EXPECT_TRUE(fetch->ended());

    // So does an attempt that fails on another thread (the request tries again later).
    auto documents = std::make_shared<StubFetchRequest>();
    auto searching = CloudFetch::make({documents}, nullptr);
    std::thread failer([documents] { documents->incrementFailuresCount(); });
    // This request is never ended, so the failure alone must wake the wait.
    EXPECT_EQ(searching->wait(std::chrono::minutes(1), true), Outcome::Failed);
    failer.join();

    // An unmount ends a wait under way, and only that one.
    auto running = CloudFetch::make({std::make_shared<StubFetchRequest>()}, nullptr);
    std::atomic<bool> returned{false};
    // Abandoning affects waits already under way, so one call made before the main thread starts
    // waiting would be lost. The thread repeats it every 0.01 seconds until the wait has returned,
    // for at most 60 seconds.
    std::thread unmount([&] { waitUntil([&] { CloudFetch::abandonWaits(); return returned.load(); }, 60, 0.01); });
    EXPECT_EQ(running->wait(std::chrono::minutes(1), true), Outcome::Abandoned);
    // Set before the join, or the other thread would go on repeating until its time is up.
    returned = true;
    unmount.join();
    // The same fetch can be waited for again and runs to its bound, so being abandoned leaves no
    // lasting mark. The thread has to be joined first, as it could otherwise abandon this wait as
    // well.
    EXPECT_EQ(running->wait(std::chrono::milliseconds(100), true), Outcome::TimedOut);
}

}  // namespace
}  // namespace quorvia::test
