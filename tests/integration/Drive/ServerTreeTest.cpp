/*
 * Reads a seeded tenant from the reference service, mounts it and compares what ordinary shell
 * commands and stat calls see with the seed. Setup runs in a fixed order: the mirror is filled,
 * the drive is mounted, then some records are marked for offline use and two documents are given
 * cached content. The tests depend on that mix of downloaded, placeholder and unkept items. They
 * cover listings, attributes, absent paths, file content, a rename arriving from the service and a
 * second mount.
 */
#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Root/DPAbstract.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/VFS/VFS.h"
#include "CoreLib/VFS/PathHandlers/PHFoldersAndDocuments.h"
#include "CoreLib/VFS/PathHandlers/Util/NodeChanges.h"
#include "integration/Drive/RealDriveFixture.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

using namespace quorvia;
using namespace quorvia::test;

namespace {

// The reference service's tenant read into the mirror by the real read operations, then shown
// on a real mount. Projects/Plans is kept offline as a whole, Projects/readme.md on its own;
// Projects/Drafts and the collection Archive are not kept.
class ServerTreeTest : public RealDriveFixture {
public:
    nlohmann::json seed() override
    {
        auto seed = RefServerFixture::standardSeed();
        auto& tenant = seed["tenants"][0];
        tenant["collections"] = {{{"id", "col-00001"}, {"name", "Projects"}, {"owner", "u1"}},
                                 {{"id", "col-00002"}, {"name", "Archive"}, {"owner", "u1"}}};
        // A folder at the top of a collection names the collection and has "none" as parent; a
        // nested one names just its parent. This gives the path Projects/Plans/2024/Q1.
        tenant["folders"] = {
            {{"id", "fld-00001"}, {"name", "Plans"}, {"collection", "col-00001"}, {"parent", "none"}},
            {{"id", "fld-00002"}, {"name", "2024"}, {"parent", "fld-00001"}},
            {{"id", "fld-00003"}, {"name", "Q1"}, {"parent", "fld-00002"}},
            {{"id", "fld-00004"}, {"name", "Drafts"}, {"collection", "col-00001"}, {"parent", "none"}},
            {{"id", "fld-00005"}, {"name", "Old"}, {"collection", "col-00002"}, {"parent", "none"}},
        };
        // Each document names either a folder or a collection. The three with a version date are
        // those that end up visible on the drive, and the date of budget.csv is checked there.
        tenant["documents"] = {
            {{"id", "doc-00001"}, {"filename", "plan.txt"}, {"content", "the plan\n"}, {"folders", {"fld-00003"}},
             {"version-date", "2024-01-02T03:04:05.000+0000"}},
            {{"id", "doc-00002"}, {"filename", "budget.csv"}, {"content", "year,total\n2024,1234\n"}, {"folders", {"fld-00002"}},
             {"version-date", "2024-02-03T04:05:06.000+0000"}},
            {{"id", "doc-00003"}, {"filename", "readme.md"}, {"content", "# Projects\n"}, {"collections", {"col-00001"}},
             {"version-date", "2024-03-04T05:06:07.000+0000"}},
            {{"id", "doc-00004"}, {"filename", "draft.txt"}, {"content", "draft"}, {"folders", {"fld-00004"}}},
            {{"id", "doc-00005"}, {"filename", "old.txt"}, {"content", "old"}, {"folders", {"fld-00005"}}},
            {{"id", "doc-00006"}, {"filename", "loose.txt"}, {"content", "loose"}, {"collections", {"col-00001"}}},
        };
        return seed;
    }

    void SetUp() override
    {
        // The mount comes before anything is marked as kept. The last test needs this order: it
        // asserts that the first mount started no timeline.
        RealDriveFixture::SetUp();
        readTheTenant();
        ASSERT_TRUE(mountRealDrive());
        keepOffline();
    }

    // The reads a signed-in client makes: collections, the root containers, every folder level
    // and the documents of every container.
    void readTheTenant()
    {
        ASSERT_TRUE(run(provider->retrieveCollections()));
        ASSERT_TRUE(run(provider->retrieveRootIFolders()));
        for (const auto& collection : dao->collection().findAll())
            provider->retrieveFoldersForCollection(collection->entityID(), true);
        // The folder reads are let through before the documents are listed, so that the containers
        // walked next include the folders just read.
        ASSERT_TRUE(runUntilIdle());
        ASSERT_TRUE(listEveryContainer());
        ASSERT_EQ(dao->document().findAll().size(), 6u);
    }

    // What the offline sync does for a user: marks records as kept offline and, once their
    // content is in the cache, completes them (their placeholder names lose the cloud extension
    // through the drive).
    void keepOffline()
    {
        dao->folder().findByID("fld-00001")->setDesiredSyncStatus(DesiredSyncStatusSynced);
        // Here the mark goes on the document's file and not on its collection, so readme.md is
        // shown while its neighbour loose.txt stays hidden.
        dao->document().findByID("doc-00003")->files().front()->setDesiredSyncStatus(DesiredSyncStatusSynced);
        dao->save();
        general->save();
        // budget.csv also lies below Plans but is deliberately given no content: the listing test
        // expects it as the placeholder budget.csv.quorvia beside the downloaded files.
        downloaded("doc-00001", "the plan\n");
        downloaded("doc-00003", "# Projects\n");
        // Setup ends only when no file record reports timelineRenamed any more. Without the wait a
        // test could still meet plan.txt under its placeholder name.
        ASSERT_TRUE(serveUntil([&] {
            for (const auto& file : dao->file().findAll())
                if (file->timelineRenamed())
                    return false;
            return true;
        }));
    }

    void downloaded(const std::string& documentID, const std::string& bytes)
    {
        auto document = dao->document().findByID(documentID);
        // The version on disk is set equal to the document's current version, so the record
        // describes the bytes written below as up to date.
        document->setDiskVersion(document->version());
        auto file = document->dataFileURL();
        ASSERT_TRUE(file);
        std::filesystem::create_directories(file->parent_path());
        // The stream is a temporary, closed at the end of this statement, so the bytes are flushed
        // before the transfer is announced on the next line. Binary mode keeps them as given.
        std::ofstream(*file, std::ios::binary) << bytes;
        NodeChanges::statusEffects(document->tenantID()).documentTransferred(document, CurrentSyncStatusSynced);
        dao->save();
    }


    std::string shell(const std::string& command)
    {
        // Error output is merged into the result and the exit status is dropped, so a failing
        // command shows up as unexpected text in the comparison. If the pipe cannot be opened the
        // result is empty.
        return offMain([command] {
            std::string output;
            FILE* pipe = popen((command + " 2>&1").c_str(), "r");
            if (!pipe)
                return output;
            char buffer[4096];
            size_t count;
            // The buffer is not null-terminated, so exactly the number of bytes read is appended;
            // a count of zero ends the loop.
            while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                output.append(buffer, count);
            pclose(pipe);
            return output;
        });
    }

    int statError(const std::string& drivePath)
    {
        return offMain([path = mountPath + drivePath] {
            struct stat status {};
            return ::stat(path.c_str(), &status) == 0 ? 0 : errno;
        });
    }

    std::set<std::string> names(const std::string& drivePath)
    {
        std::set<std::string> out;
        // One name per line, hidden entries included, without "." and "..". If ls fails, its
        // message becomes an entry, so a missing folder is not mistaken for an empty one. Reading
        // whole lines keeps a name such as "plan v2.txt" in one piece.
        std::istringstream lines(shell("ls -1A '" + mountPath + drivePath + "'"));
        for (std::string line; std::getline(lines, line);)
            out.insert(line);
        return out;
    }

};

TEST_F(ServerTreeTest, ListingsShowTheServersTreeWithSizesAndDates)
{
    struct Listing {
        std::string path;
        std::set<std::string> names;
    };
    // The rows go down from the mount itself, the empty path, to Q1. Containers appear when
    // something in them is kept: Projects is listed, while Archive and Drafts are absent although
    // the service has them.
    for (const auto& row : std::vector<Listing>{{"", {"Acme"}},
                                                {"/Acme", {"Projects"}},
                                                {"/Acme/Projects", {"Plans", "readme.md"}},
                                                {"/Acme/Projects/Plans", {"2024"}},
                                                {"/Acme/Projects/Plans/2024", {"Q1", "budget.csv.quorvia"}},
                                                {"/Acme/Projects/Plans/2024/Q1", {"plan.txt"}}})
        EXPECT_EQ(names(row.path), row.names) << "listing of '" << row.path << "'";

    // The long format makes ls ask for the attributes of each entry. A name that is listed but
    // cannot be looked up would put "No such file" into the output.
    auto longListing = shell("ls -l " + mountPath + "/Acme/Projects/Plans/2024");
    EXPECT_NE(longListing.find("Q1"), std::string::npos) << longListing;
    EXPECT_EQ(longListing.find("No such file"), std::string::npos) << longListing;

    // Documents: with content in the cache the data file's size and date; before that, as a
    // placeholder, its note's size and the server's version date.
    const auto cached = dao->document().findByID("doc-00001")->dataFileURL();
    ASSERT_TRUE(cached);
    // The file clock may have another epoch than the system clock, so the time is converted first
    // and then cut to whole seconds, the unit that %Y prints.
    const auto cachedTime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(std::filesystem::last_write_time(*cached)).time_since_epoch());
    struct Attributes {
        std::string path;
        std::string expected;  // type, size, modification time
    };
    // "the plan" and its newline make 9 bytes, "# Projects" and its newline 11. For the
    // placeholder, 1706933106 is 2024-02-03T04:05:06 UTC in seconds since 1970, the seeded version
    // date of budget.csv. The readme.md row leaves the time out.
    for (const auto& row : std::vector<Attributes>{
             {"/Acme/Projects/Plans/2024/Q1/plan.txt", "regular file 9 " + std::to_string(cachedTime.count())},
             {"/Acme/Projects/Plans/2024/budget.csv.quorvia",
              "regular file " + std::to_string(PHFoldersAndDocuments::kPlaceholderNote.size()) + " 1706933106"},
             {"/Acme/Projects/readme.md", "regular file 11"},
         }) {
        auto stats = shell("stat -c '%F %s %Y' '" + mountPath + row.path + "'");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It tolerates the trailing newline and lets a row stop after the size.
        EXPECT_EQ(stats.rfind(row.expected, 0), 0u) << row.path << ": " << stats;
    }
    auto folder = shell("stat -c '%F %a' " + mountPath + "/Acme/Projects/Plans/2024/Q1");
    EXPECT_EQ(folder, "directory 700\n");
}

TEST_F(ServerTreeTest, MissingAndUnkeptPathsAreNotThere)
{
    // Some paths exist nowhere, others are on the service but not kept offline, such as loose.txt
    // directly in Projects. Both kinds must give the same error, as if the item did not exist.
    for (const std::string path : {"/Nobody", "/Acme/Archive", "/Acme/Archive/Old", "/Acme/Projects/Drafts",
                                   "/Acme/Projects/Drafts/draft.txt", "/Acme/Projects/loose.txt",
                                   "/Acme/Projects/Plans/missing.txt", "/Acme/Projects/Plans/2024/Q2"})
        EXPECT_EQ(statError(path), ENOENT) << path;
}

TEST_F(ServerTreeTest, CatReturnsTheCachedBytes)
{
    // The comparison includes the final newline, and because error output is merged in, a
    // complaint from cat would fail it too.
    EXPECT_EQ(shell("cat " + mountPath + "/Acme/Projects/Plans/2024/Q1/plan.txt"), "the plan\n");
    EXPECT_EQ(shell("cat " + mountPath + "/Acme/Projects/readme.md"), "# Projects\n");
}

TEST_F(ServerTreeTest, RenameReadFromTheServerRetiresTheOldName)
{
    const std::string folder = "/Acme/Projects/Plans/2024/Q1/";
    ASSERT_EQ(statError(folder + "plan.txt"), 0);  // the path index now holds the old name

    // This changes the name on the service alone. The mirror learns of it through the metadata
    // read that follows, and the assertion after that confirms it before the drive is examined.
    server.control("POST", "event", {{"tenant", kTenant}, {"type", "document-new-version-uploaded"},
                                      {"document-id", "doc-00001"}, {"filename", "plan v2.txt"}});
    ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-00001")));
    ASSERT_EQ(dao->document().findByID("doc-00001")->files().front()->filename(), "plan v2.txt");

    // The kernel may keep the old name for its entry time-out; the drive itself must not.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int oldName = 0;
    // The condition given to runUntil is never true, so each turn gives the main queue its full
    // 0.05 seconds before the next stat. The loop ends as soon as the old name is gone, or after
    // ten seconds at the latest.
    while ((oldName = statError(folder + "plan.txt")) != ENOENT && std::chrono::steady_clock::now() < deadline)
        mainQueue->runUntil([] { return false; }, 0.05);
    EXPECT_EQ(oldName, ENOENT) << "the old name stays";
    EXPECT_EQ(statError(folder + "plan v2.txt"), 0);
    // The whole set is compared, so the old name lingering beside the new one would fail even if
    // the lookups above passed.
    EXPECT_EQ(names(folder), std::set<std::string>{"plan v2.txt"});
}

TEST_F(ServerTreeTest, MountStartsTheTimelineOfATenantWithSomethingKeptOffline)
{
    ASSERT_TRUE(unmountRealDrive());
    // Setup marked the records after the first mount, so nothing has been recorded up to here. An
    // entry found later must therefore come from the second mount.
    ASSERT_FALSE(recorder->contains("timeline.startObserving t1")) << "nothing was kept at the first mount";

    // The mount point has to exist for the second mount; the call changes nothing if the directory
    // is still there.
    std::filesystem::create_directories(mountPath);
    realDrive->mount(mountPath);
    EXPECT_TRUE(serveUntil([&] { return recorder->contains("timeline.startObserving t1"); }));
}

}  // namespace
