/*
 * Exercises the drive's command queue together with the content keeper, over a tenant store in a
 * temporary folder. The fixture builds one tenant with one collection and one document file, and a
 * VFS that reaches the tenant's DAO through its environment. The tests queue commands for that
 * file, then ask the VFS whether its bytes have an unanalysed change, or the keeper whether
 * content may be removed. Queue time is moved by the virtual main queue, not by waiting.
 */
#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/App/SessionRecorder.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "CoreLib/Persistence/RecordFolders.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/VFS.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/UserDefaults.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace quorvia::test {
namespace {

// Only a change of a file's bytes the command queue has not looked at yet holds a newer server
// version back: a rename or a move leaves the bytes as the service has them.
class UnanalysedChangesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side out of each other's folder.
        folder = std::filesystem::temp_directory_path() / ("quorvia-unanalysed-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        installTestRegistry(registry, scriptedServiceFactories(recorder));
        registry->setUserDefaults(std::make_shared<UserDefaults>((folder / "defaults.plist").string()));
        std::dynamic_pointer_cast<ScriptedGeneralStore>(registry->generalStore())->setTenants({{"t1", "Acme"}});
        registry->context()->setMountPath("/mnt/Quorvia");

        // The registry has to be installed by now, since both the store's record folders and the
        // keeper are obtained from it.
        store = ManagedObjectStore::openTenant((folder / "t1").string(), true, RecordFolders::of(registry->context()));
        ContentKeeper::of(*registry).watchDeletions(*store);
        store->mainQueueManagedObjectContext()->setTenantID("t1");
        dao = std::make_shared<DAOTenant>("t1", store->mainQueueManagedObjectContext(),
                                          store->persistentStoreManagedObjectContext());
        auto collection = dao->collection().insertNew();
        collection->setEntityID("c1");
        collection->setName("Projects");
        collection->setFilename("Projects");
        collection->setRoot(true);
        auto document = dao->document().insertNew();
        document->setEntityID("d1");
        document->setName("plan.txt");
        // Both versions are 3, so the document starts with its disk version level with its
        // version.
        document->setVersion(3);
        document->setDiskVersion(3);
        file = dao->file().insertNew();
        file->setEntityID("file1");
        file->setFilename("plan.txt");
        file->setParent(collection);
        file->setDocument(document);
        dao->save();

        DriveEnvironment environment;
        // Only t1 resolves to a DAO, so the commands below must carry that same tenant id.
        environment.tenantDao = [this](const std::string& id) { return id == "t1" ? dao : nullptr; };
        vfs = std::make_shared<VFS>(environment);
    }
    void TearDown() override
    {
        // The fixture drops its hold on the drive while the registry and the DAO still exist, and
        // the folder goes last, after the registry is released.
        vfs.reset();
        releaseTestRegistry(registry);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Declared first, so the virtual queue is constructed before the other members and destroyed
    // after them.
    ScopedVirtualMainQueue loop;
    std::shared_ptr<SessionRecorder> recorder = std::make_shared<SessionRecorder>();
    std::filesystem::path folder;
    std::shared_ptr<ServiceRegistry> registry;
    std::shared_ptr<ManagedObjectStore> store;
    std::shared_ptr<DAOTenant> dao;
    std::shared_ptr<DBFile> file;
    std::shared_ptr<VFS> vfs;
};

TEST_F(UnanalysedChangesTest, OnlyARawChangeOfTheBytesCounts)
{
    EXPECT_FALSE(vfs->hasUnanalysedChangeOfFile(*file));
    vfs->commandQueue().addCommand(std::make_shared<VCFileRename>("t1", *file, "plan.txt", "plans.txt"));
    vfs->commandQueue().addCommand(std::make_shared<VCFileMove>("t1", *file, std::nullopt, std::nullopt, "/Acme/Projects/plans.txt",
                                                                 "/Acme/Projects/Old/plans.txt"));
    EXPECT_FALSE(vfs->hasUnanalysedChangeOfFile(*file)) << "a rename or a move is no change of the bytes";
    // The rename and the move were added before this and the test has not ticked the queue, so a
    // single release among other commands has to be enough to turn the answer.
    vfs->commandQueue().addCommand(std::make_shared<VCReleaseFile>("t1", *file, "/Acme/Projects/plans.txt"));
    EXPECT_TRUE(vfs->hasUnanalysedChangeOfFile(*file));
}

// The sweeps and the download placement remove content off the main thread: a change of the file
// still queued, or its upload waiting or running, keeps its content there as on the main thread,
// and once the change has ended the content may go.
TEST_F(UnanalysedChangesTest, AWaitingChangeKeepsTheContentOnEveryThread)
{
    // The keeper reaches the drive through the registry.
    auto factories = registry->factories();
    // The factory captures its own shared pointer to the drive, so it hands out the same instance
    // whose queue the test fills.
    factories.vfs = [drive = vfs] { return drive; };
    registry->setFactories(factories);
    auto document = file->document();
    // The path is read here on the main thread, so the worker threads need only the path and not
    // the record.
    const auto content = document->dataDirectoryURL().value();
    // Joining at once keeps the steps in order: the queue does not change while the keeper is
    // asked, and the locals captured by reference outlive the thread.
    auto offMain = [&](auto&& ask) {
        std::thread thread(ask);
        thread.join();
    };
    // Lays out one folder per version, each with a file named d1, where 3 is the document's
    // current version. Each round needs it again, because a round ends with the whole content
    // folder removed.
    auto makeContent = [&] {
        for (const char* version : {"2", "3"}) {
            std::filesystem::create_directories(content / version);
            std::ofstream(content / version / "d1") << "bytes of version " << version;
        }
    };
    enum class Stage { Released, UploadQueued, UploadInExecution };
    for (auto stage : {Stage::Released, Stage::UploadQueued, Stage::UploadInExecution}) {
        SCOPED_TRACE(static_cast<int>(stage));
        makeContent();
        auto& queue = vfs->commandQueue();
        VFSCommandPtr change = stage == Stage::Released
                                   ? VFSCommandPtr(std::make_shared<VCReleaseFile>("t1", *file, "/Acme/Projects/plan.txt"))
                                   : VFSCommandPtr(std::make_shared<VCFileUpload>("t1", file));
        queue.addCommand(change);
        if (stage == Stage::UploadInExecution) {
            // The upload has to sit out the quiet interval before a tick moves it on. The extra
            // quarter of a second puts the clock clearly past that limit.
            loop->advance(kVFSCommandQueueQuietInterval + 0.25);
            queue.tick();
            ASSERT_TRUE(queue.getExeCommands().contains(*change)) << "the upload waits in the execution stage";
        }
        offMain([&] {
            // With 3 as the version to keep, folder 2 is what this call could remove. Its result
            // is not looked at here, so the file checks after the thread show whether it held
            // back.
            ContentKeeper::of(*registry).removeOlderVersions(content, "3");
            EXPECT_FALSE(ContentKeeper::of(*registry).removeFolder(content, "swept"));
        });
        EXPECT_TRUE(std::filesystem::exists(content / "2" / "d1")) << "an older version stays while a change waits";
        EXPECT_TRUE(std::filesystem::exists(content / "3" / "d1"));

        // A command is taken out of the stage it is in: the upload that reached execution through
        // removeExeCommand, the two that still wait through removeVfsCommand.
        if (stage == Stage::UploadInExecution)
            queue.removeExeCommand(*change);
        else
            queue.removeVfsCommand(*change);
        // This is the same request that was refused above. Only the command has gone since, so its
        // success shows that the command was what held the content.
        offMain([&] { EXPECT_TRUE(ContentKeeper::of(*registry).removeFolder(content, "swept")); });
        EXPECT_FALSE(std::filesystem::exists(content)) << "nothing waits any more";
    }
}

}  // namespace
}  // namespace quorvia::test
