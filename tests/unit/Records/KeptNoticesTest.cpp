#include "RecordsFixture.h"

#include "CoreLib/DataProvider/Root/KeptNotices.h"

#include <fstream>
#include <set>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

class KeptNoticesTest : public RecordsFixture {
protected:
    std::set<std::string> notesOnDisk()
    {
        std::set<std::string> ids;
        std::error_code error;
        for (fs::recursive_directory_iterator it(*registry->context()->dataDirectoryURL() / KeptNotices::kFolder, error), end;
             !error && it != end; it.increment(error))
            if (it->is_regular_file())
                ids.insert(it->path().stem().string());
        return ids;
    }
    static std::set<std::string> idsOf(const std::vector<KeptNotices::Note>& notes)
    {
        std::set<std::string> ids;
        for (const auto& note : notes)
            ids.insert(note.id);
        return ids;
    }
};

// Two removals note their notices; each note goes only once its own notice was heard, and one
// nobody heard is told again, by itself, without touching the other.
TEST_F(KeptNoticesTest, ANoteGoesOnlyOnceHeardAndEachOnItsOwn)
{
    auto first = KeptNotices::add(*registry, "tenant-1a2b3", "erased on the service", "/kept/one");
    auto second = KeptNotices::add(*registry, "tenant-1a2b3", "erased on the service", "/kept/two");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(notesOnDisk(), (std::set<std::string>{first->id, second->id}));
    EXPECT_TRUE(KeptNotices::takeUntold(*registry).empty()) << "both are being told by their removals";

    KeptNotices::told(*registry, *first, false);
    const auto again = KeptNotices::takeUntold(*registry);
    EXPECT_EQ(idsOf(again), std::set<std::string>{first->id}) << "nobody heard it: told again";
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again.front().folder, fs::path("/kept/one"));
    EXPECT_EQ(again.front().why, "erased on the service");
    EXPECT_TRUE(KeptNotices::takeUntold(*registry).empty()) << "not twice at once";

    KeptNotices::told(*registry, *second, true);
    EXPECT_EQ(notesOnDisk(), std::set<std::string>{first->id}) << "the other note stays";
    KeptNotices::told(*registry, again.front(), true);
    EXPECT_TRUE(notesOnDisk().empty());
}

// A kill in the middle of a note's write leaves its hidden temporary file: it is no note, and it
// goes at the next telling, so that the notes folder does not outlive every note.
TEST_F(KeptNoticesTest, WhatAKillLeftOfANotesWriteGoes)
{
    const auto folder = *registry->context()->dataDirectoryURL() / KeptNotices::kFolder / "tenant-1a2b3";
    fs::create_directories(folder);
    std::ofstream(folder / ".0b1c.json.Ab12Cd") << "{\"why\": \"erased";
    EXPECT_TRUE(KeptNotices::takeUntold(*registry).empty());
    EXPECT_TRUE(notesOnDisk().empty());
}

}  // namespace
}  // namespace quorvia::test
