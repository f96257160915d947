/*
 * Checks, through ordinary file calls on a mounted drive, how a document in conflict appears and
 * what becomes of it when the conflict is settled. The fixture seeds one document, fills the local
 * store from the service, puts different bytes on disk and mounts the drive. Each test first calls
 * conflict(), which sets the remote side on the document and registers its files, then looks at
 * the mount through shell commands and open(). Two tests go on to settle the conflict through the
 * resolver and one removes the file, waiting until the listing shows the outcome.
 */
#include "CoreLib/Conflicts/ConflictManager.h"
#include "CoreLib/Conflicts/ConflictResolver.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "CoreLib/VFS/PathHandlers/Util/NodeChanges.h"
#include "integration/Drive/RealDriveFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

using namespace quorvia;
using namespace quorvia::test;

namespace {

// A document kept offline in a folder of the service's tenant, on a real mount, put in
// conflict as the timeline does: the remote version and name on the document, the remote bytes
// downloaded as its conflict data, a conflict copy registered for each file.
class ConflictCopiesTest : public RealDriveFixture {
public:
    nlohmann::json seed() override
    {
        auto seed = RefServerFixture::standardSeed();
        auto& tenant = seed["tenants"][0];
        tenant["collections"] = {{{"id", "col-00001"}, {"name", "Projects"}, {"owner", "u1"}}};
        tenant["folders"] = {{{"id", "fld-00001"}, {"name", "A"}, {"collection", "col-00001"}, {"parent", "none"}},
                             {{"id", "fld-00002"}, {"name", "B"}, {"collection", "col-00001"}, {"parent", "none"}}};
        tenant["documents"] = {{{"id", "doc-00001"}, {"filename", "plan.txt"}, {"content", "server v1\n"},
                                {"folders", {"fld-00001"}}}};
        return seed;
    }

    void SetUp() override
    {
        ::setenv(kEnvResourcesDirectory, QUORVIA_SOURCE_DIR "/resources", 0);
        RealDriveFixture::SetUp();
        // This is a copy, so the changed factory takes effect only through setFactories, and only
        // for a tenant made after it.
        auto factories = registry->factories();
        factories.conflictManager = [](const std::string& tenantID) { return std::make_shared<ConflictManager>(tenantID); };
        registry->setFactories(factories);
        // The tenant's manager is made again, so that it takes the real registry.
        registry->removeTenant(kTenant);
        manager = std::dynamic_pointer_cast<TenantManager>(registry->addTenant(kTenant));
        dao = manager->dao();
        provider = std::dynamic_pointer_cast<DataProvider>(manager->dataProvider());
        conflicts = std::dynamic_pointer_cast<ConflictManager>(manager->conflictManager());
        // The cast gives null if the tenant was built with some other conflict manager, which
        // would leave every later call on it without an object.
        ASSERT_TRUE(conflicts);
        ASSERT_TRUE(run(provider->retrieveCollections()));
        ASSERT_TRUE(run(provider->retrieveRootIFolders()));
        for (const auto& collection : dao->collection().findAll())
            provider->retrieveFoldersForCollection(collection->entityID(), true);
        ASSERT_TRUE(runUntilIdle());
        ASSERT_TRUE(listEveryContainer());
        document = dao->document().findByID("doc-00001");
        ASSERT_TRUE(document);
        ASSERT_EQ(document->files().size(), 1u);
        dao->collection().findByID("col-00001")->setDesiredSyncStatus(DesiredSyncStatusSynced);
        // With the disk version equal to the document's, the file counts as up to date although
        // its bytes, "local edit", differ from the seeded "server v1". That difference lets a test
        // tell which side it reads.
        document->setDiskVersion(document->version());
        writeFile(*document->dataFileURL(), "local edit\n");
        NodeChanges::statusEffects(document->tenantID()).documentTransferred(document, CurrentSyncStatusSynced);
        dao->save();
        ASSERT_TRUE(mountRealDrive());
        ASSERT_TRUE(serveUntil([&] { return names("/Acme/Projects/A").contains("plan.txt"); }));
    }

    void conflict()
    {
        // A document at version 1, or without a version, gets remote version 2, the number that
        // kCopy carries.
        const std::int64_t remote = document->version().value_or(1) + 1;
        document->setRemoteConflictVersion(remote);
        document->setRemoteConflictFilename("plan (Bob).txt");
        document->setRemoteConflictDate(Date{1800000000});
        dao->save();
        writeFile(*document->conflictDataFileURL(), "server v2\n");
        for (const auto& file : document->files())
            conflicts->registerConflict(file);
        // The conflict was set behind the drive's back, so the index is reset before the tests
        // list the folder again.
        realDrive->resetPathIndex();
    }

    static void writeFile(const std::filesystem::path& path, const std::string& bytes)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    std::string shell(const std::string& command)
    {
        // Standard error joins the output, so a failing command shows up in the compared text; the
        // command is captured by value because it runs outside this function's own flow.
        return offMain([command] {
            std::string output;
            FILE* pipe = popen((command + " 2>&1").c_str(), "r");
            if (!pipe)
                return output;
            char buffer[4096];
            size_t count;
            while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                output.append(buffer, count);
            pclose(pipe);
            return output;
        });
    }
    std::set<std::string> names(const std::string& drivePath)
    {
        std::set<std::string> out;
        // The quotes keep spaces and parentheses in names such as kCopy from the shell. With -A
        // hidden files are listed too, so an unexpected one would break the set comparisons.
        std::istringstream lines(shell("ls -1A '" + mountPath + drivePath + "'"));
        for (std::string line; std::getline(lines, line);)
            out.insert(line);
        return out;
    }
    // Gives 0 when the open succeeds, otherwise its errno, read in the same lambda because errno
    // belongs to the calling thread.
    int openError(const std::string& drivePath, int flags)
    {
        return offMain([path = mountPath + drivePath, flags] {
            int descriptor = ::open(path.c_str(), flags);
            if (descriptor < 0)
                return errno;
            ::close(descriptor);
            return 0;
        });
    }
    // An unknown method name makes at() throw; the tests use "commit" and "revert".
    bool resolve(const std::string& method)
    {
        return conflicts->resolver().at(method)->resolve(document->files().front());
    }

    // Made of the local stem "plan", the remote version 2, the remote stem "plan (Bob)" and the
    // extension, so it changes with the values set in conflict().
    static constexpr const char* kCopy = "plan (server version 2 of plan (Bob)).txt";
    std::shared_ptr<ConflictManager> conflicts;
    std::shared_ptr<DBDocument> document;
};

TEST_F(ConflictCopiesTest, EachPlacementShowsAReadOnlyCopyWithTheServersBytes)
{
    conflict();
    for (const std::string folder : {"/Acme/Projects/A"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(names(folder), (std::set<std::string>{"plan.txt", kCopy}));
        const std::string copy = folder + "/" + kCopy;
        // Mode 400 is read-only for the owner, 10 is the length of "server v2" with its newline,
        // and the time is the remote conflict date.
        EXPECT_EQ(shell("stat -c '%a %u %g %s %Y' '" + mountPath + copy + "'"),
                  fmt::format("400 {} {} 10 1800000000\n", getuid(), getgid()));
        EXPECT_EQ(shell("cat '" + mountPath + copy + "'"), "server v2\n");
        EXPECT_EQ(openError(copy, O_WRONLY), EACCES);
        EXPECT_EQ(openError(copy, O_RDWR), EACCES);
        // O_TRUNC would change the file even with read-only access, so it must be refused as well.
        EXPECT_EQ(openError(copy, O_RDONLY | O_TRUNC), EACCES);
        EXPECT_EQ(shell("cat '" + mountPath + folder + "/plan.txt'"), "local edit\n");
    }
    EXPECT_EQ(shell("cat '" + mountPath + "/Acme/Projects/A/" + kCopy + "'"), "server v2\n");
    EXPECT_TRUE(realDrive->hasConflicts());
}

TEST_F(ConflictCopiesTest, CommitQueuesOneUploadAndTheCopiesGo)
{
    conflict();
    ASSERT_EQ(names("/Acme/Projects/A").size(), 2u);
    ASSERT_TRUE(resolve("commit"));
    ASSERT_TRUE(serveUntil([&] { return names("/Acme/Projects/A").size() == 1; }));
    EXPECT_EQ(shell("cat '" + mountPath + "/Acme/Projects/A/plan.txt'"), "local edit\n");
    int uploads = 0;
    auto& queue = realDrive->commandQueue();
    // The upload may be waiting or already executing, so both sets are searched.
    for (const auto& command : queue.vfsCommands().unionWith(queue.allExeCommands()))
        uploads += std::dynamic_pointer_cast<VCFileUpload>(command) != nullptr;
    EXPECT_EQ(uploads, 1);
    EXPECT_FALSE(realDrive->hasConflicts());
    // The first commit ended the conflict, so a second finds nothing to resolve.
    EXPECT_FALSE(resolve("commit"));
}

TEST_F(ConflictCopiesTest, RevertShowsTheServersVersionAndNameAndSendsNothing)
{
    conflict();
    ASSERT_EQ(names("/Acme/Projects/A").size(), 2u);
    // An unchanged journal length after the revert shows that no request reached the service; the
    // remote bytes were already on disk.
    const auto before = server.journal().size();
    ASSERT_TRUE(resolve("revert"));
    for (const std::string folder : {"/Acme/Projects/A"}) {
        ASSERT_TRUE(serveUntil([&] { return names(folder) == std::set<std::string>{"plan (Bob).txt"}; })) << folder;
        EXPECT_EQ(shell("cat '" + mountPath + folder + "/plan (Bob).txt'"), "server v2\n");
    }
    EXPECT_TRUE(realDrive->commandQueue().vfsCommands().empty());
    EXPECT_EQ(server.journal().size(), before);
}

TEST_F(ConflictCopiesTest, RemovingTheFileTakesItsCopyAlong)
{
    conflict();
    ASSERT_TRUE(names("/Acme/Projects/A").contains(kCopy));
    // Empty output means rm reported no error. Only plan.txt is named, so an empty folder
    // afterwards proves the copy went with it.
    EXPECT_EQ(shell("rm '" + mountPath + "/Acme/Projects/A/plan.txt'"), "");
    ASSERT_TRUE(serveUntil([&] { return names("/Acme/Projects/A").empty(); }));
}

}  // namespace
