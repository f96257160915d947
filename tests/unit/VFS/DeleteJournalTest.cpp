#include "CoreLib/VFS/VFSDeleteJournal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace quorvia::test {
namespace {

using Entries = std::set<VFSDeleteJournal::Entry>;

// What a start after a kill would read.
Entries readAfresh(const std::filesystem::path& file) { return VFSDeleteJournal(file).entries(); }

// Appends go on landing in the file the journal names whatever happened to it between them: cut
// down and replaced, removed as empty, or removed from outside.
TEST(DeleteJournalTest, EveryAppendReachesTheFileAfterItWasReplacedOrRemoved)
{
    char folderTemplate[] = "/tmp/quorvia-delete-journal-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    const std::filesystem::path folder(folderTemplate);
    const auto file = folder / "driveDeletes";
    VFSDeleteJournal journal(file);

    ASSERT_TRUE(journal.note({"t1", "a"}));
    ASSERT_TRUE(journal.note({"t1", "b"}));
    EXPECT_EQ(readAfresh(file), (Entries{{"t1", "a"}, {"t1", "b"}}));

    journal.keepOnly({{"t1", "b"}});  // replaced by a new file
    ASSERT_TRUE(journal.note({"t2", "c"}));
    EXPECT_EQ(readAfresh(file), (Entries{{"t1", "b"}, {"t2", "c"}}));

    journal.keepOnly({});  // removed
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_TRUE(journal.note({"t1", "d"}));
    EXPECT_EQ(readAfresh(file), (Entries{{"t1", "d"}}));

    std::filesystem::remove(file);  // gone from under the journal
    ASSERT_TRUE(journal.note({"t1", "e"}));
    EXPECT_EQ(readAfresh(file), (Entries{{"t1", "e"}}));

    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorvia::test
