/*
 * Follows the bytes of a new file that only the local store knows through a repair. Each test
 * writes the record and its content folder, marks the content as unsent, runs repair() and
 * compares the kept-files folder, the original place and the current store. The parameterised test
 * does so on different grounds, which are prepared before the content is written; the last test
 * makes the swap itself fail. In both the bytes must end in one place: set aside if the swap
 * happened, or where they were, with their record, if it did not.
 */
#include "ReindexFixture.h"

#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Persistence/DriveFilename.h"
#include "CoreLib/Persistence/UnsentContentMark.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

// Where the kept-files folder lies, and how much room it has; or a new file of 2 GiB (sparse).
enum class RepairGround { RoomEnough, NoRoomForACopy, LongTenantName, AnotherFileSystem, TwoGiBNewFile };

struct RepairRow {
    RepairGround ground;
    const char* name;
};

// A new file the service never took (refused for good) is not named by the store a repair builds:
// its bytes go aside before the swap, by a rename within one file system (the same inode: no copy,
// whatever the size) and by a copy to another, whose original goes only after the swap. Where there
// is no room for the copy the swap does not happen and everything stays where it was.
class RepairSetAsideTest : public ReindexFixture, public ::testing::WithParamInterface<RepairRow> {
protected:
    // Runs after a skip or a failed check too, so "mounted" tells whether there is anything to
    // undo. The mount has to go before the fixture cleans up, since a directory cannot be removed
    // while something is mounted on it. MNT_DETACH takes it off even if a file there is still
    // open.
    void TearDown() override
    {
        if (mounted)
            ::umount2(keptFiles.c_str(), MNT_DETACH);
        ReindexFixture::TearDown();
    }

    std::vector<fs::path> filesBelow(const fs::path& folder)
    {
        // The error code form gives an empty list for a folder that does not exist, which is the
        // expected state when nothing was set aside. An error while walking ends the list early.
        std::vector<fs::path> files;
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file())
                files.push_back(it->path());
        return files;
    }

    fs::path keptFiles;
    // Set only once the mount succeeded, so TearDown() does not unmount a plain folder.
    bool mounted = false;
};

TEST_P(RepairSetAsideTest, TheNewFileEndsKeptOrWhereItWasAndIsToldOnce)
{
    const auto ground = GetParam().ground;
    start({{"collections", {{{"id", "c1"}, {"name", "Projects"}, {"owner", "u1"}}}}, {"documents", nlohmann::json::array()}});
    if (ground == RepairGround::LongTenantName) {
        // 150 characters of two bytes each exceed the 255 bytes that common Linux file systems
        // allow for one name, so the tenant's folder can only be made under a shortened name.
        std::string name;
        for (int i = 0; i < 150; ++i)
            name += "\xC3\xA9";  // 300 bytes
        tenant->setName(name);
        tenant->setFilename(name);
        GeneralStore::daoOf(*registry)->save();
    }
    keptFiles = registry->context()->keptFilesDirectory();
    if (ground == RepairGround::NoRoomForACopy || ground == RepairGround::AnotherFileSystem) {
        fs::create_directories(keptFiles);
        // The draft has 1 MiB, 1048576 bytes: too much for 128 KiB and well within 8 MiB. Both are
        // file systems of their own, so a rename into them cannot work and a copy is needed.
        const char* options = ground == RepairGround::NoRoomForACopy ? "size=128k,mode=0700" : "size=8m,mode=0700";
        // Mounting needs privileges that a test run may lack, so the case is skipped then. The
        // skip returns before "mounted" is set.
        if (::mount("tmpfs", keptFiles.c_str(), "tmpfs", 0, options) != 0)
            GTEST_SKIP() << "another file system needs a tmpfs mount: " << std::strerror(errno);
        mounted = true;
    }
    std::vector<std::string> told;
    // The handler refers to the local list, so it is taken off again right after the repair.
    registry->uiNotificationManager()->setDelivery([&told](const std::string& text) { told.push_back(text); });
    auto projects = oldCollection("c1", "Projects", false);
    auto dao = manager->dao();
    auto refused = insertFile(*dao, "new-file-1", "draft.txt", projects);
    refused->setTransferFailed(true);
    // Kept offline, as the drive marks a file made on it: the repair has nothing of it to fetch.
    refused->setPrimitiveDesiredSyncStatus(DesiredSyncStatusSynced);
    dao->save();
    // The content folder bears the file's ID and holds the bytes one level down, at
    // "new-file-1/1/new-file-1". The name "draft.txt" is only in the record, so the kept file has
    // to get it from there.
    const auto content = *registry->context()->downloadDirectoryURL() / "new-file-1";
    fs::create_directories(content / "1");
    const fs::path original = content / "1" / "new-file-1";
    const std::string bytes(1 << 20, 'd');
    // Widened before the shift, because 2 << 30 is 2147483648, one more than a 32-bit int can
    // hold.
    const std::uintmax_t twoGiB = std::uintmax_t(2) << 30;
    if (ground == RepairGround::TwoGiBNewFile) {
        // The temporary stream closes at the end of the statement, so its byte is on file before
        // the resize. Growing the file then leaves a hole that takes up no disk space.
        std::ofstream(original, std::ios::binary) << "d";
        fs::resize_file(original, twoGiB);
    } else {
        std::ofstream(original, std::ios::binary) << bytes;
    }
    // The inode is noted before the repair, as the original path is gone afterwards.
    struct stat before {};
    ASSERT_EQ(::stat(original.c_str(), &before), 0);
    UnsentContentMark::write(content);
    UnsentContentMark::markRefused(content, UnsentContentMark::token(content));

    auto outcome = repair();
    registry->uiNotificationManager()->setDelivery(nullptr);

    const auto kept = filesBelow(keptFiles);
    if (ground == RepairGround::NoRoomForACopy) {
        EXPECT_FALSE(outcome.completed) << "the swap would leave the bytes without a record";
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(kept.empty()) << kept.front();
        EXPECT_EQ(readFile(content / "1" / "new-file-1"), bytes) << "the bytes stay where they were";
        EXPECT_TRUE(currentStore()->file().findByID("new-file-1")) << "and so does their record";
        EXPECT_TRUE(told.empty()) << told.front();
        return;
    }
    ASSERT_TRUE(outcome.completed);
    ASSERT_EQ(kept.size(), 1u);
    struct stat after {};
    ASSERT_EQ(::stat(kept[0].c_str(), &after), 0);
    // Inode numbers mean nothing across file systems, so there the bytes are compared. Elsewhere
    // the same inode proves that the file was moved and not written anew.
    if (ground == RepairGround::AnotherFileSystem) {
        EXPECT_EQ(readFile(kept[0]), bytes);
    } else {
        EXPECT_EQ(after.st_ino, before.st_ino) << "moved by a rename, never copied";
    }
    if (ground == RepairGround::TwoGiBNewFile) {
        EXPECT_EQ(fs::file_size(kept[0]), twoGiB);
    }
    EXPECT_EQ(kept[0].filename(), "draft.txt");
    EXPECT_EQ(kept[0].parent_path().filename(), "Projects");
    // From the file upwards come the collection's folder and then the tenant's, whose name has to
    // be within the limit even for the 300-byte tenant.
    const auto tenantFolder = kept[0].parent_path().parent_path().filename().string();
    EXPECT_LE(tenantFolder.size(), DriveFilename::maxLength());
    EXPECT_FALSE(fs::exists(content)) << "the original goes once the swap happened";
    ASSERT_EQ(told.size(), 1u);
    // The one message names the folder that holds the tenant's folder, three levels above the
    // file.
    EXPECT_NE(told[0].find(kept[0].parent_path().parent_path().parent_path().string()), std::string::npos) << told[0];
}

INSTANTIATE_TEST_SUITE_P(Grounds, RepairSetAsideTest,
                         ::testing::Values(RepairRow{RepairGround::RoomEnough, "RoomEnough"},
                                           RepairRow{RepairGround::NoRoomForACopy, "NoRoomForACopy"},
                                           RepairRow{RepairGround::LongTenantName, "LongTenantName"},
                                           RepairRow{RepairGround::AnotherFileSystem, "AnotherFileSystem"},
                                           RepairRow{RepairGround::TwoGiBNewFile, "TwoGiBNewFile"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The swap itself fails: the old store keeps naming the new file, so the copy goes and the
// original stays.
TEST_F(ReindexFixture, AFailedSwapLeavesTheNewFileWhereItWasAndNoCopy)
{
    start({{"collections", {{{"id", "c1"}, {"name", "Projects"}, {"owner", "u1"}}}}, {"documents", nlohmann::json::array()}});
    auto projects = oldCollection("c1", "Projects", false);
    auto dao = manager->dao();
    auto refused = insertFile(*dao, "new-file-1", "draft.txt", projects);
    refused->setTransferFailed(true);
    dao->save();
    const auto content = *registry->context()->downloadDirectoryURL() / "new-file-1";
    fs::create_directories(content / "1");
    std::ofstream(content / "1" / "new-file-1", std::ios::binary) << "my draft";
    UnsentContentMark::write(content);

    auto outcome = repair([](ReindexManager& job) {
        // The replacement moves nothing and hands back the error number as its result, so the swap
        // fails while both stores are intact.
        job.setRenameForTesting([](const fs::path&, const fs::path&) { return EACCES; });
    });

    EXPECT_FALSE(outcome.completed);
    EXPECT_EQ(readFile(content / "1" / "new-file-1"), "my draft") << "moved back where the old store names it";
    // The mark has to survive too, as it is what tells that these bytes have not been sent.
    EXPECT_TRUE(UnsentContentMark::present(content));
    EXPECT_TRUE(currentStore()->file().findByID("new-file-1"));
    std::error_code error;
    // Empty folders may remain; only a regular file would be a leftover copy. A kept-files folder
    // that was never made ends the loop at once.
    for (fs::recursive_directory_iterator it(registry->context()->keptFilesDirectory(), error), end; !error && it != end;
         it.increment(error))
        EXPECT_FALSE(it->is_regular_file()) << it->path();
}

}  // namespace
}  // namespace quorvia::test
