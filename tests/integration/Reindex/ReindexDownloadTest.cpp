/*
 * Runs whole repairs against the reference service to check what happens to local content that
 * differs from the server's, and how the old store is swapped for the fresh one. A test starts the
 * service, fills the old store and the local files, then calls repair(), which returns once the
 * job has completed or the drive is back after an abort. The checks read the desktop, the data
 * files and the store. Some tests replace the rename step to make a move fail or to look at the
 * process at that moment.
 */
#include "ReindexFixture.h"

#include "CoreLib/Persistence/DocumentDao.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Persistence/UnsentContentMark.h"

#include <dirent.h>

namespace quorvia::test {
namespace {

// One collection kept offline and documents in it whose local files differ from the server's.
nlohmann::json collectionWith(const nlohmann::json& documents)
{
    // The collection is the same for each caller. An empty array gives a tenant without documents,
    // as the swap test needs.
    return {{"collections", {{{"id", "c1"}, {"name", "Projects"}, {"owner", "u1"}}}}, {"documents", documents}};
}

// Lists regular files at any depth, in no fixed order. A folder that does not exist gives an empty
// list instead of an exception, so "no backup was made" can be checked even if nothing created the
// desktop.
std::vector<std::filesystem::path> filesBelow(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file())
            files.push_back(it->path());
    return files;
}

TEST_F(ReindexFixture, BackupNamesFromTheServiceStayInsideTheBackupFolder)
{
    // Names that would climb out of the backup folder or add a level to it if they were used as
    // paths.
    start(collectionWith({{{"id", "doc-00001"}, {"filename", "../../x"}, {"content", "new x"}, {"collections", {"c1"}}},
                          {{"id", "doc-00002"}, {"filename", "a/b"}, {"content", "new ab"}, {"collections", {"c1"}}},
                          {{"id", "doc-00003"}, {"filename", ".."}, {"content", "new dots"}, {"collections", {"c1"}}}}));
    oldCollection("c1", "Projects", true);
    writeLocal("doc-00001", "old x");
    writeLocal("doc-00002", "old ab");
    writeLocal("doc-00003", "old dots");

    ASSERT_TRUE(repair().completed);

    auto backups = filesBelow(desktop());
    ASSERT_EQ(backups.size(), 3u);
    std::filesystem::path runFolder;
    for (const auto& backup : backups) {
        auto relative = std::filesystem::relative(backup, desktop());
        // The four parts are the run folder, the tenant, a folder for the document and the file. A
        // name taken as a path would change this depth.
        EXPECT_EQ(std::distance(relative.begin(), relative.end()), 4) << relative;
        for (const auto& part : relative)
            EXPECT_TRUE(part != ".." && part != ".") << relative;
        if (runFolder.empty())
            runFolder = *relative.begin();
        EXPECT_EQ(*relative.begin(), runFolder) << "one folder per run";
    }
    // Slashes become colons, and the document's folder also takes the end of its id: "a/b" of
    // doc-00002 lies in "a:b-00002" as "a:b".
    EXPECT_TRUE(std::filesystem::exists(desktop() / runFolder / "Acme" / "..:..:x-00001" / "..:..:x"));
    EXPECT_TRUE(std::filesystem::exists(desktop() / runFolder / "Acme" / "a:b-00002" / "a:b"));
    EXPECT_EQ(readFile(dataFile("doc-00001")), "new x");
    EXPECT_EQ(readFile(dataFile("doc-00003")), "new dots");
}

TEST_F(ReindexFixture, ALocalFileThatCannotBeBackedUpIsKept)
{
    start(collectionWith({{{"id", "doc-00001"}, {"filename", "keep.txt"}, {"content", "server"}, {"collections", {"c1"}}}}));
    oldCollection("c1", "Projects", true);
    writeLocal("doc-00001", "my only copy");
    // No folder can be made on a desktop that is a file.
    std::filesystem::create_directories(desktop().parent_path());
    // The stream is a temporary, so the file is written and closed before the repair begins.
    std::ofstream(desktop()) << "not a folder";

    ASSERT_TRUE(repair().completed);

    // Replacing the file depends on its backup. Without one the server's content must not be put
    // in its place, though the repair as a whole still completes.
    EXPECT_EQ(readFile(dataFile("doc-00001")), "my only copy");
}

// The server and the local data are both at version 2, and fetching the document answers 500. The
// repair still completes, but it leaves the local files and the desktop untouched.
TEST_F(ReindexFixture, AFailedDownloadReplacesNothing)
{
    start(collectionWith({{{"id", "doc-00001"}, {"filename", "keep.txt"}, {"content", "server"}, {"collections", {"c1"}},
                           {"version", 2}}}));
    oldCollection("c1", "Projects", true);
    writeLocal("doc-00001", "local v1", 1);
    writeLocal("doc-00001", "local v2", 2);
    server.addFault({{"method", "GET"}, {"path", "/api/document/doc-00001;version=*"}, {"status", 500}, {"body", "broken"}});

    auto outcome = repair();

    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(readFile(dataFile("doc-00001", 2)), "local v2");
    EXPECT_EQ(readFile(dataFile("doc-00001", 1)), "local v1") << "other versions stay";
    EXPECT_TRUE(filesBelow(desktop()).empty());
    EXPECT_LT(job->progress()->completedUnitCount(), ReindexManager::kUnitCount) << "the download did not count";
}

// The first or the second move of the swap fails: the old store stays in the tenant folder, the
// fresh one is discarded, the drive comes back and the failure has its own code.
TEST_F(ReindexFixture, AFailedSwapKeepsTheOldStore)
{
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        start(collectionWith(nlohmann::json::array()));
        oldCollection("c1", "Projects", true);
        // The server does not know this collection, so finding it afterwards shows that the store
        // is the old one and not the fresh one.
        oldCollection("old-only", "Old", false);
        int moves = 0;
        auto outcome = repair([&](ReindexManager& job) {
            job.setRenameForTesting([&](const std::filesystem::path& from, const std::filesystem::path& to) {
                // Only the chosen call fails. Any other move is really carried out, so with 2 the
                // first move has already happened when the error arrives.
                if (++moves == failing)
                    return EACCES;
                return std::filesystem::rename(from, to), 0;
            });
        });

        EXPECT_FALSE(outcome.completed);
        EXPECT_EQ(outcome.abortCode, -1121);
        EXPECT_EQ(drive->mounts, 1);
        EXPECT_FALSE(registry->context()->reindexInProgress());
        // The suffix is joined to the string, which names a sibling of the tenant folder and not
        // something inside it.
        EXPECT_FALSE(std::filesystem::exists(tenantFolder().string() + "-tmp"));
        EXPECT_TRUE(currentStore()->collection().findByID("old-only"));
        // Each round needs its own service, registry and data folder. The closing SetUp() pairs
        // with the TearDown() the test framework runs at the end.
        TearDown();
        SetUp();
    }
}

TEST_F(ReindexFixture, NoDescriptorIsOpenInTheTenantFolderAtTheSwap)
{
    start(collectionWith({{{"id", "doc-00001"}, {"filename", "a.txt"}, {"content", "a"}, {"collections", {"c1"}}}}));
    oldCollection("c1", "Projects", true);
    std::vector<std::string> open;
    auto outcome = repair([&](ReindexManager& job) {
        job.setRenameForTesting([&](const std::filesystem::path& from, const std::filesystem::path& to) {
            // The slash at the end keeps siblings such as the "-tmp" folder from matching.
            const std::string folder = tenantFolder().string() + "/";
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                std::error_code error;
                auto target = std::filesystem::read_symlink(entry.path(), error).string();
                // A descriptor may be closed between the listing and the reading of its link, and
                // such an entry is skipped.
                if (!error && target.starts_with(folder))
                    open.push_back(target);
            }
            std::filesystem::rename(from, to);
            return 0;
        });
    });

    ASSERT_TRUE(outcome.completed);
    // The message is evaluated only when the check fails, and then the list has a first element.
    EXPECT_TRUE(open.empty()) << open.front();
}

// A new file the service refused for good has no change waiting and no document: the fresh
// store does not name it. Its bytes are set aside as a plain file in the kept-files folder,
// under the tenant and the folders it was in, and the person is told where.
TEST_F(ReindexFixture, ANewFileRefusedForGoodIsKeptWhereThePersonCanReachIt)
{
    start(collectionWith({{{"id", "doc-00001"}, {"filename", "a.txt"}, {"content", "a"}, {"collections", {"c1"}}}}));
    std::vector<std::string> told;
    registry->uiNotificationManager()->setDelivery([&told](const std::string& text) { told.push_back(text); });
    auto projects = oldCollection("c1", "Projects", false);
    auto dao = manager->dao();
    auto refused = insertFile(*dao, "new-file-1", "draft.txt", projects);
    refused->setTransferFailed(true);
    // The repair works on the stored records, so the failed transfer has to be saved before it
    // starts.
    dao->save();
    const auto content = *registry->context()->downloadDirectoryURL() / "new-file-1";
    std::filesystem::create_directories(content / "1");
    std::ofstream(content / "1" / "new-file-1", std::ios::binary) << "my draft";
    // The refusal is recorded with the token of the current mark, so the mark has to be written
    // first.
    UnsentContentMark::write(content);
    UnsentContentMark::markRefused(content, UnsentContentMark::token(content));

    auto outcome = repair();

    ASSERT_TRUE(outcome.completed);
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(registry->context()->keptFilesDirectory()))
        if (entry.is_regular_file())
            kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(kept[0]), "my draft");
    EXPECT_EQ(kept[0].filename(), "draft.txt");
    EXPECT_EQ(kept[0].parent_path().filename(), "Projects");
    EXPECT_EQ(kept[0].parent_path().parent_path().filename(), "Acme");
    ASSERT_EQ(told.size(), 1u);
    // Three levels up from the file, past "Projects" and "Acme", is the folder the message has to
    // name.
    EXPECT_NE(told[0].find(kept[0].parent_path().parent_path().parent_path().string()), std::string::npos) << told[0];
    EXPECT_TRUE(requests("POST", "/api/documents").empty()) << "the repair sends nothing";
    // The delivery holds a reference to the local list, while the registry lives on until
    // TearDown().
    registry->uiNotificationManager()->setDelivery(nullptr);
}

}  // namespace
}  // namespace quorvia::test
