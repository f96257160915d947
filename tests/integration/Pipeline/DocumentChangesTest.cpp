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

// `cp` into the drive makes one new document, over an existing one one new version; `sed -i`
// (a temporary file renamed over the document) makes one new version; never a duplicate.
TEST_F(DocumentChangesTest, CopyAndInPlaceEditEndAsOneDocumentEach)
{
    const fs::path outside = client.home().root() / "report.txt";
    write(outside, "the report, first edition");
    ASSERT_EQ(run({"cp", outside.string(), (collection() / "report.txt").string()}), 0);
    ASSERT_TRUE(becomesOneDocument("report.txt", "the report, first edition"));
    settle();
    const std::string id = documentsNamed("report.txt")[0]["id"];

    struct Step {
        const char* what;
        std::vector<std::string> command;
        const char* content;
    };
    const std::string target = (collection() / "report.txt").string();
    write(outside, "the report, second edition");
    for (const Step& step : {Step{"cp over", {"cp", outside.string(), target}, "the report, second edition"},
                             Step{"sed -i", {"sed", "-i", "s/second/third/", target}, "the report, third edition"}}) {
        SCOPED_TRACE(step.what);
        const std::uint64_t before = journalEnd();
        const int version = documentsNamed("report.txt")[0]["version"];
        ASSERT_EQ(run(step.command), 0);
        ASSERT_TRUE(becomesOneDocument("report.txt", step.content));
        settle();
        const auto uploads = uploadsSince(before);
        ASSERT_EQ(uploads.size(), 1u) << nlohmann::json(uploads).dump();
        EXPECT_EQ(uploads[0]["path"], "/api/document/" + id) << "a new version, not a new document";
        EXPECT_EQ(documentsNamed("report.txt")[0]["version"], version + 1);
        EXPECT_EQ(state()["documents"].size(), 1u) << "no temporary file reached the service";
    }
}

}  // namespace
}  // namespace quorvia::test
