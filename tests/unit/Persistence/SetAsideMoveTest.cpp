/*
 * Runs ContentKeeper::moveAside on real files and checks where the bytes end up. Each test runs
 * once per MoveRow: the fixture writes a file into a content folder below a temporary home, then
 * prepares the kept folder either as a plain folder or as a small tmpfs mount. One test moves the
 * bytes, including the case where they do not fit, and the other asks for a copy. Mounting needs
 * privileges, so the rows on another file system are skipped where it fails.
 */
#include "CoreLib/Persistence/ContentKeeper.h"

#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DriveFilename.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

// Where the kept folder lies against the bytes' own folder, and how much room it has.
enum class MoveGround { SameFileSystem, OtherFileSystemWithRoom, OtherFileSystemWithoutRoom, LongTenantName };

// The name becomes the suffix of the test's name, so it must be unique among the rows and made of
// letters, digits or underscores.
struct MoveRow {
    MoveGround ground;
    const char* name;
};

class SetAsideMoveTest : public ::testing::TestWithParam<MoveRow> {
protected:
    // 1 MiB fits into the 8 MiB mount and not into the one of 256 KiB.
    static constexpr std::size_t kBytes = 1 << 20;

    void SetUp() override
    {
        base = fs::temp_directory_path() / ("quorvia-set-aside-" + std::to_string(std::random_device{}()));
        // Content is removed only inside the data directory: the test's own.
        environment.setHomeBelow(base);
        // Paths worked out for the previous home may be cached; without clearing them the data
        // directory could lie outside the test's folder.
        ServiceRegistry::shared().context()->clearPathsCache();
        content = *ServiceRegistry::shared().context()->dataDirectoryURL() / "downloads" / "doc-1";
        fs::create_directories(content / "3");
        from = content / "3" / "doc-1";
        bytes.resize(kBytes);
        // The fixed seed gives the same bytes in every run, and varied content shows up a
        // truncated or misplaced copy.
        std::mt19937 random(31);
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        // The stream is a temporary, closed at the end of the statement, so the whole file is
        // written before a test reads it.
        std::ofstream(from, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        kept = base / "home";
        fs::create_directories(kept);
        const auto ground = GetParam().ground;
        if (ground == MoveGround::OtherFileSystemWithRoom || ground == MoveGround::OtherFileSystemWithoutRoom) {
            const std::string options =
                ground == MoveGround::OtherFileSystemWithRoom ? "size=8m,mode=0755" : "size=256k,mode=0755";
            // Skipping returns from SetUp with mounted still false, so TearDown does not try to
            // unmount anything.
            if (::mount("tmpfs", kept.c_str(), "tmpfs", 0, options.c_str()) != 0)
                GTEST_SKIP() << "another file system needs a tmpfs mount: " << std::strerror(errno);
            mounted = true;
        }
    }
    // The unmount comes before the removal, because a folder that is a mount point cannot be
    // removed. The cache is cleared after the environment is restored, so that later tests do not
    // get paths into the deleted folder.
    void TearDown() override
    {
        if (mounted)
            ::umount2(kept.c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(base, ignored);
        environment.restore();
        ServiceRegistry::shared().context()->clearPathsCache();
    }
    // A file that cannot be opened reads as an empty string, which differs from the contents
    // expected in these tests.
    std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Counts regular files at any depth. A missing folder sets the error and gives 0, and an error
    // on the way ends the count early.
    std::size_t filesBelow(const fs::path& folder)
    {
        std::size_t count = 0;
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            count += it->is_regular_file() ? 1 : 0;
        return count;
    }

    ScopedEnvironment environment;
    fs::path base, content, from, kept;
    std::string bytes;
    bool mounted = false;
};

TEST_P(SetAsideMoveTest, BytesEndKeptOrWhereTheyWereAndNothingGoesThatWasNotKept)
{
    const auto ground = GetParam().ground;
    std::string tenant = "Acme";
    if (ground == MoveGround::LongTenantName) {
        tenant.clear();
        for (int i = 0; i < 150; ++i)
            tenant += "\xC3\xA9";  // é: 300 bytes in all
    }
    const std::string tenantFolder = ContentKeeper::keptName(tenant, "t-31");
    // The limit is checked in bytes: in the long row the tenant's name alone has 300, though only
    // 150 characters.
    EXPECT_LE(tenantFolder.size(), DriveFilename::maxLength());
    const fs::path folder = kept / "2024-01-01 removed on the service" / tenantFolder / "Reports";
    struct stat before {};
    // The inode is noted before the move, since the path is gone afterwards.
    ASSERT_EQ(::stat(from.c_str(), &before), 0);
    // A file of that name is there already: the bytes take the next name.
    fs::create_directories(folder);
    std::ofstream(folder / "report.txt") << "earlier";

    const auto result = ContentKeeper::moveAside({"report.txt", from, content, folder});

    if (ground == MoveGround::OtherFileSystemWithoutRoom) {
        EXPECT_FALSE(result.kept());
        EXPECT_NE(result.whyNot.find("not enough room"), std::string::npos) << result.whyNot;
        EXPECT_EQ(read(from), bytes) << "the bytes stay where they were";
        // The one file is the earlier report.txt.
        EXPECT_EQ(filesBelow(folder), 1u) << "no copy, whole or part, is left behind";
        return;
    }
    ASSERT_TRUE(result.kept()) << result.whyNot;
    EXPECT_EQ(*result.keptAt, folder / "report (2).txt");
    EXPECT_EQ(read(*result.keptAt), bytes);
    EXPECT_EQ(read(folder / "report.txt"), "earlier");
    EXPECT_FALSE(fs::exists(content)) << "the content folder goes once its bytes are kept";
    EXPECT_EQ(filesBelow(folder), 2u);
    struct stat after {};
    ASSERT_EQ(::stat(result.keptAt->c_str(), &after), 0);
    // A rename keeps the inode but cannot cross file systems, so the row with a separate mount has
    // to copy and is left out of this comparison.
    if (ground != MoveGround::OtherFileSystemWithRoom) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "within one file system the bytes are renamed, not copied";
    }
}

// A copy for a repair leaves the original and its content folder to their owner.
TEST_P(SetAsideMoveTest, ACopyOnlyKeepsTheOriginal)
{
    if (GetParam().ground == MoveGround::OtherFileSystemWithoutRoom)
        return;  // no copy there: the row above shows it
    // The item names the content folder just as a move does; copyOnly alone makes the difference
    // between sparing it and removing it.
    ContentKeeper::SetAsideItem item{"report.txt", from, content, kept / "repaired"};
    item.copyOnly = true;
    const auto result = ContentKeeper::moveAside(item);
    ASSERT_TRUE(result.kept()) << result.whyNot;
    EXPECT_EQ(read(*result.keptAt), bytes);
    EXPECT_EQ(read(from), bytes);
    EXPECT_EQ(result.content, content);
}

// The last argument builds each test's suffix from the row's name, so a failure shows the ground
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Grounds, SetAsideMoveTest,
                         ::testing::Values(MoveRow{MoveGround::SameFileSystem, "SameFileSystem"},
                                           MoveRow{MoveGround::OtherFileSystemWithRoom, "OtherFileSystemWithRoom"},
                                           MoveRow{MoveGround::OtherFileSystemWithoutRoom, "OtherFileSystemWithoutRoom"},
                                           MoveRow{MoveGround::LongTenantName, "LongTenantName"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvia::test
