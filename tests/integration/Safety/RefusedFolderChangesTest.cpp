#include "integration/Pipeline/DriveChangesFixture.h"

#include <map>
#include <set>

namespace quorvia::test {
namespace {

class RefusedFolderChangesTest : public DriveChangesTest {
protected:
    // The names a folder of the drive lists, each as often as it is listed.
    static std::multiset<std::string> namesIn(const fs::path& folder)
    {
        std::multiset<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }
    static std::multiset<std::string> names(std::initializer_list<const char*> list)
    {
        return std::multiset<std::string>(list.begin(), list.end());
    }
    std::size_t folderChangesSince(std::uint64_t since)
    {
        std::size_t count = 0;
        for (const auto& entry : client.server().journal(since))
            if (entry.value("method", "") == "PUT" && entry.value("path", "").starts_with("/api/folder/"))
                ++count;
        return count;
    }
    void makeFolder(const std::string& name)
    {
        ASSERT_TRUE(fs::create_directory(collection() / name));
        ASSERT_TRUE(waitUntil([&] { return !folderNamed(name).is_null(); }, kEventDeadlineSeconds, 0.1)) << state().dump();
    }
};

// The service refuses folder renames and moves (a folder of that name is already at the
// target). The drive goes back to what the service holds, never shows two entries of one
// name, and sends no refused change again at the next start.
TEST_F(RefusedFolderChangesTest, ARefusedFolderRenameOrMoveIsUndoneOnTheDriveAndNotSentAgain)
{
    const struct {
        const char* how;
        std::vector<std::string> folders;  // made first, at the top of "Work"
        std::string from, to;               // below "Work"
        std::vector<std::string> madeAfter;  // made on the drive once the change was done
        bool restartBeforeSending;
        std::multiset<std::string> shownAfter;  // the top of "Work" once the refusal came
    } rounds[] = {
        {"renamed", {"Specs"}, "Specs", "Plans", {}, false, names({"Specs"})},
        {"moved", {"Drafts", "Final"}, "Drafts", "Final/Drafts", {}, false, names({"Drafts", "Final"})},
        {"moved, then the client restarted before sending", {"Old", "Archive"}, "Old", "Archive/Old", {}, true,
         names({"Old", "Archive"})},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.how);
        for (const auto& name : round.folders)
            makeFolder(name);
        settle(1.5);
        const auto since = journalEnd();
        client.server().addFault({{"method", "PUT"}, {"path", "/api/folder/*"}, {"status", 409}});
        fs::rename(collection() / round.from, collection() / round.to);
        if (round.restartBeforeSending) {
            ASSERT_TRUE(client.stop());
            client.launch(false);
            ASSERT_TRUE(client.waitForMount()) << client.logTail();
        }
        ASSERT_TRUE(waitUntil([&] { return folderChangesSince(since) == 1; }, kEventDeadlineSeconds, 0.1)) << client.logTail();
        std::multiset<std::string> shown;
        EXPECT_TRUE(waitUntil([&] { return (shown = namesIn(collection())) == round.shownAfter; }, kEventDeadlineSeconds, 0.1))
            << testing::PrintToString(shown) << "\n" << client.logTail();
        for (const auto& name : round.folders)
            EXPECT_TRUE(namesIn(collection() / name).empty()) << name;
        for (const auto& name : round.folders)
            fs::remove_all(collection() / name);
        settle(2);
    }

    const auto restarted = journalEnd();
    ASSERT_TRUE(client.stop());
    client.launch(false);
    ASSERT_TRUE(client.waitForMount()) << client.logTail();
    settle(4);
    EXPECT_EQ(folderChangesSince(restarted), 0u) << client.server().journal(restarted).dump();
}

// A folder renamed away and a new one made under its old name: when the rename is refused, the
// folder comes back beside the new one under a name of its own, and both stay on the drive.
TEST_F(RefusedFolderChangesTest, AFolderComingBackBesideANewOneOfItsNameKeepsANameOfItsOwn)
{
    ASSERT_TRUE(fs::create_directory(collection() / "Specs"));
    write(collection() / "Specs" / "kept.txt", "kept");
    ASSERT_TRUE(becomesOneDocument("kept.txt", "kept"));
    settle(1.5);
    client.server().addFault({{"method", "PUT"}, {"path", "/api/folder/*"}, {"status", 409}});
    fs::rename(collection() / "Specs", collection() / "Plans");
    ASSERT_TRUE(fs::create_directory(collection() / "Specs"));
    std::multiset<std::string> shown;
    ASSERT_TRUE(waitUntil(
        [&] {
            shown = namesIn(collection());
            return shown.size() == 2 && !shown.contains("Plans");
        }, kEventDeadlineSeconds, 0.1))
        << testing::PrintToString(shown) << "\n" << client.logTail();
    EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()).size(), 2u) << testing::PrintToString(shown);
    EXPECT_TRUE(shown.contains("Specs"));
    std::size_t kept = 0;
    for (const auto& name : shown)
        kept += fs::exists(collection() / name / "kept.txt") ? 1 : 0;
    EXPECT_EQ(kept, 1u) << testing::PrintToString(shown);
}

}  // namespace
}  // namespace quorvia::test
