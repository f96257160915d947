/*
 * Changes folders and files under the collection's directory with ordinary file-system operations,
 * then checks what reached the service. Each test compares two things: the service's records,
 * looked up by name, and the requests journalled after a mark taken with journalEnd(). The mark's
 * place decides what is counted: before the tree is made when its creation is under test, after
 * setup has settled when only a later rename or removal is. Request counts are read after
 * settle(), so that late or repeated requests are included.
 */
#include "integration/Pipeline/DriveChangesFixture.h"

namespace quorvia::test {
namespace {

using FolderChangesTest = DriveChangesTest;

// `mkdir -p` of a tree with files: each folder is created after its parent, and each file is
// uploaded into its own folder.
TEST_F(FolderChangesTest, NewTreeIsCreatedParentFirstWithFilesInTheirFolders)
{
    const std::uint64_t before = journalEnd();
    ASSERT_EQ(run({"mkdir", "-p", (collection() / "a" / "b" / "c").string()}), 0);
    write(collection() / "a" / "1.txt", "one");
    write(collection() / "a" / "b" / "2.txt", "two");
    write(collection() / "a" / "b" / "c" / "3.txt", "three");

    // The [0] lookups further down need a document under each name, so a failure here ends the
    // test first.
    for (const auto& [name, content] : {std::pair{"1.txt", "one"}, {"2.txt", "two"}, {"3.txt", "three"}})
        ASSERT_TRUE(becomesOneDocument(name, content));
    const auto a = folderNamed("a");
    ASSERT_FALSE(a.is_null());
    EXPECT_EQ(a["collection"], collectionID());
    // Passing the parent's id ties b to a, and c to b below, so a folder of the right name in the
    // wrong place does not match.
    const auto b = folderNamed("b", a["id"]);
    ASSERT_FALSE(b.is_null());
    const auto c = folderNamed("c", b["id"]);
    ASSERT_FALSE(c.is_null());
    EXPECT_EQ(documentsNamed("1.txt")[0]["folders"], nlohmann::json::array({a["id"]}));
    EXPECT_EQ(documentsNamed("2.txt")[0]["folders"], nlohmann::json::array({b["id"]}));
    EXPECT_EQ(documentsNamed("3.txt")[0]["folders"], nlohmann::json::array({c["id"]}));

    settle();
    std::vector<std::string> created;
    for (const auto& request : requestsSince(before, "POST", "/api/folders"))
        created.push_back(request["body"]["name"]);
    // The vector comparison is order-sensitive and exact: a, b, b, c fails for the repeat, and b,
    // a, c for the order.
    EXPECT_EQ(created, (std::vector<std::string>{"a", "b", "c"})) << "one creation each, parents first";
    EXPECT_EQ(uploadsSince(before).size(), 3u);
}

// Renaming a file and a folder in place renames them on the service, without new uploads.
TEST_F(FolderChangesTest, InPlaceRenamesOfFilesAndFoldersAreFollowed)
{
    ASSERT_TRUE(fs::create_directory(collection() / "Drafts"));
    write(collection() / "Drafts" / "inside.txt", "inside");
    write(collection() / "old name.txt", "renamed soon");
    ASSERT_TRUE(becomesOneDocument("inside.txt", "inside"));
    ASSERT_TRUE(becomesOneDocument("old name.txt", "renamed soon"));
    settle();
    // Both ids are read before the renames; finding them again under the new names shows the same
    // records were renamed, not deleted and recreated.
    const std::string documentID = documentsNamed("old name.txt")[0]["id"];
    const std::string folderID = folderNamed("Drafts")["id"];

    const std::uint64_t before = journalEnd();
    fs::rename(collection() / "old name.txt", collection() / "new name.txt");
    fs::rename(collection() / "Drafts", collection() / "Final");
    // The two renames may arrive in either order, so the wait ends only when both new names are
    // visible.
    ASSERT_TRUE(waitUntil([&] { return !folderNamed("Final").is_null() && !documentsNamed("new name.txt").empty(); }, kEventDeadlineSeconds,
                          0.1))
        << state().dump();
    EXPECT_EQ(folderNamed("Final")["id"], folderID);
    EXPECT_EQ(documentsNamed("new name.txt")[0]["id"], documentID);
    EXPECT_TRUE(documentsNamed("old name.txt").empty());
    EXPECT_TRUE(folderNamed("Drafts").is_null());
    EXPECT_EQ(documentsNamed("inside.txt")[0]["folders"], nlohmann::json::array({folderID}));
    settle();
    EXPECT_TRUE(uploadsSince(before).empty());
    EXPECT_EQ(fs::is_regular_file(collection() / "Final" / "inside.txt"), true);
}

// `rm -r` of a folder with files and a subfolder is one erase of that folder, nothing more.
TEST_F(FolderChangesTest, RemovingAFolderTreeIsOneErase)
{
    ASSERT_EQ(run({"mkdir", "-p", (collection() / "Old" / "Deeper").string()}), 0);
    write(collection() / "Old" / "x.txt", "x");
    write(collection() / "Old" / "y.txt", "y");
    write(collection() / "Old" / "Deeper" / "z.txt", "z");
    for (const auto& [name, content] : {std::pair{"x.txt", "x"}, {"y.txt", "y"}, {"z.txt", "z"}})
        ASSERT_TRUE(becomesOneDocument(name, content));
    settle();
    // The id has to be taken while the folder still exists, because the erase request is
    // recognised by its path.
    const std::string folderID = folderNamed("Old")["id"];

    const std::uint64_t before = journalEnd();
    // rm -r empties a folder before removing it, so the drive sees five removals (three files,
    // Deeper, Old) that must end as one request.
    ASSERT_EQ(run({"rm", "-r", (collection() / "Old").string()}), 0);
    EXPECT_FALSE(fs::exists(collection() / "Old"));
    ASSERT_TRUE(waitUntil([&] { return folderNamed("Old").is_null(); }, kEventDeadlineSeconds, 0.1)) << state().dump();
    settle();
    const auto erases = requestsSince(before, "POST", "/api/folder/" + folderID);
    ASSERT_EQ(erases.size(), 1u);
    EXPECT_EQ(erases[0]["body"]["action"], "erase");
    std::vector<nlohmann::json> others;
    // An entry lacking a path or method reads as an empty string and so counts as unexpected.
    for (const auto& entry : client.server().journal(before))
        if (entry.value("path", "") != "/api/folder/" + folderID && entry.value("method", "") != "GET" &&
            entry.value("path", "") != "/api/timeline")  // polling the timeline changes nothing
            others.push_back(entry);
    EXPECT_TRUE(others.empty()) << "nothing but the erase: " << nlohmann::json(others).dump();
    for (const char* name : {"x.txt", "y.txt", "z.txt"})
        EXPECT_TRUE(documentsNamed(name).empty()) << name;
}

}  // namespace
}  // namespace quorvia::test
