/*
 * Exercises the small mark file that flags a document folder as holding content not yet sent,
 * using real directories rather than a fake file system. The tests follow a mark through its life:
 * a write gives it a token, an upload compares that token before it removes the mark, and a search
 * lists the folders that carry one. The last test puts marks of odd shapes on disk and expects
 * UnsentContentMark and ContentKeeper to give the same verdict.
 */
#include "CoreLib/Persistence/UnsentContentMark.h"

#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/ContentKeeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

class UnsentContentMarkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The random suffix gives every test its own tree, so runs side by side do not see each
        // other's marks.
        downloads = fs::temp_directory_path() / ("quorvia-marks-" + std::to_string(std::random_device{}()));
        for (const char* name : {"doc-1", "doc-2", "file-3"})
            fs::create_directories(downloads / name / "1");
    }
    void TearDown() override
    {
        // The overload with an error code does not throw on a file system error, so a failed
        // cleanup leaves the test's own result alone.
        std::error_code ignored;
        fs::remove_all(downloads, ignored);
    }
    // fs::exists follows links, so this suits marks made by write(); a mark that is a link to
    // nothing would read as absent here.
    bool marked(const char* name) { return fs::exists(downloads / name / UnsentContentMark::kName); }

    fs::path downloads;
};

// An upload takes the mark before it reads the bytes and removes it only when it still holds
// that token: a save while the upload travelled leaves its own mark for the next start.
TEST_F(UnsentContentMarkTest, AnUploadRemovesOnlyTheMarkItTook)
{
    const fs::path folder = downloads / "doc-1";
    EXPECT_EQ(UnsentContentMark::token(folder), "") << "no mark, no token";
    ASSERT_TRUE(UnsentContentMark::write(folder));
    const std::string taken = UnsentContentMark::token(folder);
    ASSERT_FALSE(taken.empty());

    ASSERT_TRUE(UnsentContentMark::write(folder));  // saved again while the upload is on its way
    EXPECT_NE(UnsentContentMark::token(folder), taken);
    UnsentContentMark::removeIfUnchanged(folder, taken);
    EXPECT_TRUE(marked("doc-1")) << "the later save's mark stays";

    // The empty string is what token() gave for the unmarked folder above, so it has to match no
    // mark at all.
    UnsentContentMark::removeIfUnchanged(folder, "");
    EXPECT_TRUE(marked("doc-1")) << "an upload that found no mark removes none";
    UnsentContentMark::removeIfUnchanged(folder, UnsentContentMark::token(folder));
    EXPECT_FALSE(marked("doc-1"));
}

TEST_F(UnsentContentMarkTest, MarkedFoldersAreFoundByTheirMarkOnly)
{
    ASSERT_TRUE(UnsentContentMark::write(downloads / "doc-2"));
    ASSERT_TRUE(UnsentContentMark::write(downloads / "file-3"));
    std::ofstream(downloads / "doc-1" / "1" / UnsentContentMark::kName) << "in a version folder: not a mark";
    std::ofstream(downloads / UnsentContentMark::kName) << "beside the folders: not a mark";
    auto names = UnsentContentMark::markedFolders(downloads);
    // A directory is read in no fixed order, hence the sort before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"doc-2", "file-3"}));
    EXPECT_TRUE(UnsentContentMark::markedFolders(downloads / "missing").empty());
    EXPECT_FALSE(UnsentContentMark::write(downloads / "missing")) << "a folder that is gone takes no mark";
}

// A mark whose token cannot be read is a mark: the keeper, the start's search for marked
// folders and the refusal agree on every shape a mark can be found in.
TEST_F(UnsentContentMarkTest, EveryReaderCountsAMarkWhateverItsShape)
{
    // The empty shape uses braces because std::ofstream(mark); with parentheses would declare a
    // variable called mark and create no file.
    const struct {
        const char* shape;
        std::function<void(const fs::path&)> make;
    } rows[] = {
        {"with a token", [](const fs::path& mark) { std::ofstream(mark) << "1-1"; }},
        {"empty", [](const fs::path& mark) { std::ofstream{mark}; }},
        {"a link to nothing", [](const fs::path& mark) { fs::create_symlink("gone", mark); }},
        {"a folder", [](const fs::path& mark) { fs::create_directory(mark); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shape);
        const fs::path folder = downloads / "doc-1";
        row.make(folder / UnsentContentMark::kName);
        std::ofstream(folder / UnsentContentMark::kRefusedName) << "1-1";
        EXPECT_TRUE(UnsentContentMark::present(folder));
        EXPECT_TRUE(ContentKeeper::folderHoldsUnsent(folder));
        EXPECT_EQ(UnsentContentMark::markedFolders(downloads), std::vector<std::string>{"doc-1"});
        EXPECT_TRUE(UnsentContentMark::refused(folder));
        // Three of the four shapes give the same empty token as a folder without a mark, so an
        // empty token alone does not prove that nothing is unsent.
        EXPECT_EQ(UnsentContentMark::token(folder), std::string(row.shape) == "with a token" ? "1-1" : "");
        EXPECT_FALSE(ContentKeeper::of(ServiceRegistry::shared()).removeFolder(folder, "test")) << "what the keeper protects stays";
        EXPECT_TRUE(fs::exists(folder / "1"));
        // All rows share doc-1, and creating a link where a mark still stands would throw.
        // remove_all copes with the folder shape and removes a link itself, not its target.
        fs::remove_all(folder / UnsentContentMark::kName);
        fs::remove(folder / UnsentContentMark::kRefusedName);
    }
}

}  // namespace
}  // namespace quorvia::test
