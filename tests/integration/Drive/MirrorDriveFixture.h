/*
 * Builds a small signed-in world in a temporary folder, with stores, records, cached content and a
 * VFS, and mounts it as a real drive for tests. SetUp() prepares the environment, fills the mirror
 * through populate() and mounts last; TearDown() undoes this in roughly the reverse order. The
 * drive needs the main queue to answer, and the test's own thread runs it, so calls on the drive
 * go through offMain() while the loop keeps turning. The VFS reads its surroundings through
 * callbacks into the fixture's members, so tests can change these while the drive is mounted.
 */
#pragma once

#include "integration/Fuse/DriveFixture.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "CoreLib/Persistence/RecordFolders.h"
#include "CoreLib/VFS/Commands/VCCollectionCreate.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/DispatchService/VFSDeleteDispatchService.h"
#include "CoreLib/VFS/VFS.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "support/TestRegistry.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>

namespace quorvia::test {

// A signed-in user's mirror (tenant "Acme") mounted as the real drive in a temporary folder;
// the test's thread is the main thread and runs the main queue while other threads and
// processes use the drive.
class MirrorDriveFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        setMainThread();
        previousBackend = mainQueue().setBackend(loop);
        // Kept in memory, so a test neither reads nor changes the secrets of the user who runs it.
        SecretStore::setShared(SecretStore::inMemory());
        // mkdtemp() writes the final name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char folderTemplate[] = "/tmp/quorvia-mirror-drive-XXXXXX";
        ASSERT_NE(mkdtemp(folderTemplate), nullptr);
        root = folderTemplate;
        mountPath = root + "/Quorvia";
        // The content cache is the data directory's, as the records compute it.
        if (const char* previous = std::getenv("XDG_DATA_HOME"))
            previousDataHome = previous;
        // Must come before the download folder is asked for below, or the cache would land in the
        // user's own data folder. The old value was copied first because setenv() may invalidate
        // the pointer from getenv().
        setenv("XDG_DATA_HOME", (root + "/xdg-data").c_str(), 1);
        UserDefaults::setStandard(std::make_shared<UserDefaults>(root + "/defaults.plist"));
        installTestRegistry(registry, ServiceFactories{});
        downloads = ServiceRegistry::shared().context()->downloadDirectoryURL().value_or("").string();
        ASSERT_FALSE(downloads.empty());

        generalStore = ManagedObjectStore::openGeneral(root + "/data", true, RecordFolders::of(registry->context()));
        general = std::make_shared<DAOGeneral>(generalStore);
        tenantStore = ManagedObjectStore::openTenant(root + "/data/t1", true, RecordFolders::of(registry->context()));
        // Set up before populate() adds records, so the store is watched from its first one.
        ContentKeeper::of(ServiceRegistry::shared()).watchDeletions(*tenantStore);
        tenantStore->mainQueueManagedObjectContext()->setTenantID("t1");
        tenantDao = std::make_shared<DAOTenant>("t1", tenantStore->mainQueueManagedObjectContext(),
                                                tenantStore->persistentStoreManagedObjectContext());
        // The records have to be there before the mount, so that the drive shows the full tree
        // from the start.
        populate();

        DriveEnvironment environment;
        environment.generalDao = [this] { return general; };
        environment.tenantDao = [this](const std::string& id) {
            // Looks the members up at each call, so a test may set otherTenantDao after the mount.
            // Until then t2 gives null, as unknown ids do.
            return id == "t1" ? tenantDao : id == "t2" ? otherTenantDao : nullptr;
        };
        environment.retrieveTenants = [this] { ++tenantFetches; };
        environment.isLogoutInProcess = [this] { return logoutInProcess; };
        environment.reindexInProgress = [] { return false; };
        // Only counted, so a request to terminate does not end the test process.
        environment.terminate = [this] { ++terminations; };
        environment.cloudViewEnabled = [this] { return cloudView; };
        vfs = std::make_shared<VFS>(environment);
        // Registered before the mount so that its completion cannot be missed. The fixture's
        // address is the key by which TearDown() removes both observers.
        NotificationCenter::defaultCenter().addObserver(this, kVFSMountCompletedNotification,
                                                        [this](const Notification&) { ++mountsCompleted; });
        NotificationCenter::defaultCenter().addObserver(this, kVFSUnmountCompletedNotification,
                                                        [this](const Notification&) { ++unmountsCompleted; });
        mountAndWait();
    }

    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(this);
        // A test may have unmounted the drive itself, in which case there is nothing to wait for.
        if (vfs->mounted()) {
            logoutInProcess = true;
            vfs->unmount();
            // Waits for both signs of the end: the drive no longer counts as mounted, and its FUSE
            // object is gone.
            EXPECT_TRUE(runUntil([&] { return !vfs->mounted() && !vfs->fuse(); }, kEventDeadlineSeconds));
        }
        // The condition is never true, so the loop runs for the full 0.6 seconds. Work still
        // waiting for the main queue gets its turn while the VFS exists.
        loop->runUntil([] { return false; }, 0.6);
        vfs.reset();
        mainQueue().setBackend(previousBackend);
        releaseTestRegistry(registry);
        // A variable that was not set before is removed again, since an empty value would not be
        // the same as none.
        if (previousDataHome)
            setenv("XDG_DATA_HOME", previousDataHome->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        std::error_code ignored;
        // The overload with an error code does not throw, so a leftover that cannot be removed
        // does not fail the test.
        std::filesystem::remove_all(root, ignored);
    }

    void mountAndWait()
    {
        // Counts from the current value, so a second mount within a test waits for its own
        // completion: with one mount done, it waits for the count to reach 2.
        int before = mountsCompleted;
        std::filesystem::create_directories(mountPath);
        vfs->mount(mountPath);
        ASSERT_TRUE(runUntil([&] { return mountsCompleted > before; }, kEventDeadlineSeconds)) << "the drive must mount";
    }

    bool runUntil(const std::function<bool()>& condition, double seconds = kEventDeadlineSeconds)
    {
        return loop->runUntil(condition, seconds);
    }

    // Runs `work` on another thread while this (main) thread serves the drive's hops.
    template <class F>
    auto offMain(F work) -> decltype(work())
    {
        // launch::async forces a real thread. A deferred call would run on this thread, which
        // would then wait for a drive that only it can serve.
        auto future = std::async(std::launch::async, std::move(work));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Asks without blocking whether the work is done, and otherwise runs the main queue for
        // another 20 milliseconds.
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline)
            loop->runUntil([] { return false; }, 0.02);
        // Also rethrows here what the work threw on its own thread.
        return future.get();
    }

    struct ShellResult {
        int status = -1;
        std::string output;
    };
    ShellResult shell(const std::string& command)
    {
        return offMain([command] {
            ShellResult result;
            // Error messages of the command, or of the last one in a chain, go the same way as its
            // normal output, so a failed check can print them.
            FILE* pipe = popen((command + " 2>&1").c_str(), "r");
            if (!pipe)
                return result;
            char buffer[4096];
            size_t count;
            // Reads to the end before pclose(), because a child that fills the pipe would wait for
            // a reader while pclose() waits for the child.
            while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                result.output.append(buffer, count);
            int status = pclose(pipe);
            // An exit code of 3 gives 3. A process ended by a signal gives -1, so it cannot pass
            // for a success.
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return result;
        });
    }

    int statError(const std::string& drivePath)
    {
        return offMain([path = at(drivePath)] {
            struct stat status {};
            // errno belongs to the thread that made the call, so it has to be read in here and
            // handed back as the result.
            return ::stat(path.c_str(), &status) == 0 ? 0 : errno;
        });
    }

    // Expects a path with a leading slash: "/Acme" becomes the mount folder followed by "/Acme".
    std::string at(const std::string& drivePath) const { return mountPath + drivePath; }

    Date dateAt(double seconds) { return Date{seconds}; }

    // Acme/Projects (offline) with Specs/{a.txt (cached), b.pdf (not cached)} and notes.md;
    // Acme/Archive (not chosen for offline use).
    void populate()
    {
        // The tenant goes into the general store and everything below it into the tenant's own
        // store, hence two saves. Its id has to be t1, which the tenantDao callback looks for.
        auto tenant = general->tenant().insertNew();
        tenant->setEntityID("t1");
        tenant->setName("Acme");
        tenant->setFilename("Acme");
        tenant->setValid(true);
        tenant->setDateCreated(dateAt(1700000000));
        general->save();

        auto& dao = *tenantDao;
        projects = dao.collection().insertNew();
        projects->setEntityID("c1");
        projects->setName("Projects");
        projects->setFilename("Projects");
        projects->setRoot(true);
        // Both the wish and the current state are set to synced, which makes Projects available
        // offline. Archive below gets neither.
        projects->setDesiredSyncStatus(DesiredSyncStatusSynced);
        projects->setPrimitiveCurrentSyncStatus(CurrentSyncStatusSynced);
        projects->setDateCreated(dateAt(1700000100));

        auto archive = dao.collection().insertNew();
        archive->setEntityID("c2");
        archive->setName("Archive");
        archive->setFilename("Archive");
        archive->setRoot(true);
        archive->setDateCreated(dateAt(1700000100));

        auto specs = dao.folder().insertNew();
        specs->setEntityID("f1");
        specs->setName("Specs");
        specs->setFilename("Specs");
        specs->setParent(projects);
        specs->setDateCreated(dateAt(1700000200));
        specs->setDateModified(dateAt(1700000300));

        addDocument("d1", "a.txt", specs, "hello", 1);
        // Without content there is only the record with its size, and no file in the cache.
        addDocument("d2", "b.pdf", specs, std::nullopt, 1234);
        addDocument("d3", "notes.md", projects, "# notes\n", 8);
        dao.save();
    }

    // Adds a pair of records, a document such as d1 and the file file-d1 that gives it a name and
    // a place. It does not save; populate() does so once at the end.
    void addDocument(const std::string& id, const std::string& name, const std::shared_ptr<DBIFolder>& parent,
                     std::optional<std::string> content, int64_t size)
    {
        auto& dao = *tenantDao;
        auto document = dao.document().insertNew();
        document->setEntityID(id);
        document->setVersion(1);
        document->setSize(size);
        document->setDateVersion(dateAt(1700000400));
        auto file = dao.file().insertNew();
        file->setEntityID("file-" + id);
        file->setFilename(name);
        file->setDocument(document);
        file->setParent(parent);
        if (content) {
            // Set only together with the cached copy, and equal to the document's version 1, so
            // the copy counts as current.
            document->setDiskVersion(1);
            // The cache path is made of id, version and id again: for d1 the content lies in
            // d1/1/d1.
            auto folder = std::filesystem::path(downloads) / id / "1";
            std::filesystem::create_directories(folder);
            std::ofstream(folder / id) << *content;
        }
    }

    // Picks the release commands out of the queue in their order; other kinds fail the cast and
    // are skipped.
    std::vector<std::shared_ptr<VCReleaseFile>> releaseCommands()
    {
        std::vector<std::shared_ptr<VCReleaseFile>> found;
        for (const auto& command : vfs->commandQueue().vfsCommands())
            if (auto release = std::dynamic_pointer_cast<VCReleaseFile>(command))
                found.push_back(release);
        return found;
    }

    // Uses real time because the kernel and other processes take part, and they do not follow a
    // simulated clock.
    std::shared_ptr<RunLoopMainQueue> loop = std::make_shared<RunLoopMainQueue>(RunLoopMainQueue::Clock::Real);
    std::shared_ptr<MainQueueBackend> previousBackend;
    std::shared_ptr<ServiceRegistry> registry;
    // Holds the stores, the settings, the cache and the mount folder, so removing it cleans up
    // after the test.
    std::string root;
    std::string mountPath;
    std::string downloads;
    std::optional<std::string> previousDataHome;
    std::shared_ptr<ManagedObjectStore> generalStore;
    std::shared_ptr<DAOGeneral> general;
    std::shared_ptr<ManagedObjectStore> tenantStore;
    std::shared_ptr<DAOTenant> tenantDao;
    std::shared_ptr<DAOTenant> otherTenantDao;  // a second tenant, for tests that add one
    std::shared_ptr<DBCollection> projects;
    std::shared_ptr<VFS> vfs;
    int mountsCompleted = 0;
    int unmountsCompleted = 0;
    int terminations = 0;
    int tenantFetches = 0;
    bool logoutInProcess = false;
    bool cloudView = false;  // the drive also shows what is not kept offline
};

}  // namespace quorvia::test
