#include "Platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

using namespace quorvia;

namespace {

class JournalFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quorvia-journal-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
};

}  // namespace

// Lines appended one by one make a private file; replaced whole it holds only the new text,
// and emptied it goes, also when it is gone already.
TEST_F(JournalFile, AppendsPrivatelyReplacesWholeAndGoesWhenEmptied)
{
    const auto path = (folder / "journal").string();
    ASSERT_TRUE(appendToFile(path, "one\n"));
    ASSERT_TRUE(appendToFile(path, "two\n"));
    EXPECT_EQ(readWholeFile(path).value_or(""), "one\ntwo\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_TRUE(replaceOrRemoveFile(path, "two\n"));
    EXPECT_EQ(readWholeFile(path).value_or(""), "two\n");
    ASSERT_TRUE(replaceOrRemoveFile(path, ""));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(replaceOrRemoveFile(path, ""));

    Error error;
    EXPECT_FALSE(appendToFile((folder / "missing" / "journal").string(), "x\n", &error));
    EXPECT_FALSE(error.description().empty());
}
