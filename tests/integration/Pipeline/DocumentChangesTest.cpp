#include "integration/Pipeline/DriveChangesFixture.h"

namespace quorvia::test {
namespace {

using DocumentChangesTest = DriveChangesTest;

// A new file becomes one document by one upload; writing it again makes one new version.
TEST_F(DocumentChangesTest, NewFileIsUploadedOnceAndRewritingItMakesOneNewVersion)
{
    const std::uint64_t before = journalEnd();
    write(collection() / "notes.txt", "first words");
    ASSERT_TRUE(becomesOneDocument("notes.txt", "first words"));
    settle();
    auto uploads = uploadsSince(before);
    ASSERT_EQ(uploads.size(), 1u) << nlohmann::json(uploads).dump();
    EXPECT_EQ(uploads[0]["path"], "/api/documents");
    const auto created = documentsNamed("notes.txt")[0];
    EXPECT_EQ(created["collections"]["visible"], nlohmann::json::array({collectionID()}));

    const std::uint64_t middle = journalEnd();
    write(collection() / "notes.txt", "second, longer words");
    ASSERT_TRUE(becomesOneDocument("notes.txt", "second, longer words"));
    settle();
    uploads = uploadsSince(middle);
    ASSERT_EQ(uploads.size(), 1u) << nlohmann::json(uploads).dump();
    EXPECT_EQ(uploads[0]["path"], "/api/document/" + created["id"].get<std::string>());
    EXPECT_EQ(documentsNamed("notes.txt")[0]["version"], created["version"].get<int>() + 1);
}

}  // namespace
}  // namespace quorvia::test
