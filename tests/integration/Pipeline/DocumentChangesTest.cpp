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

// The person renames a file and saves it while the rename is still on its way: the upload is
// let go before the service has the new name and commits after it. It never takes the old name
// back: the service, the drive and the one document end with the new name and the new bytes.
TEST_F(DocumentChangesTest, ASaveWhileItsRenameTravelsKeepsTheNewName)
{
    const fs::path file = collection() / "plan.txt";
    write(file, "the first plan\n");
    ASSERT_TRUE(becomesOneDocument("plan.txt", "the first plan\n"));
    settle();
    // The rename is carried out only after a while; the upload waits until it is let go.
    client.server().addFault({{"method", "POST"}, {"path", "/api/document/*"}, {"body-contains", "\"rename\""},
                              {"delay-ms", 15000}});
    auto hold = [&](bool on) { client.server().control("POST", "hold-uploads", {{"hold", on}}); };
    hold(true);
    fs::rename(file, collection() / "plan-v2.txt");
    ASSERT_TRUE(waitUntil([&] { return occurrences(client.logTail(std::size_t(-1)), "Started data-provider: <DPDocumentRename") >= 1; }, 60, 0.05))
        << client.logTail();
    write(collection() / "plan-v2.txt", "the second plan\n");
    const bool held = waitUntil([&] { return client.server().control("GET", "hold-uploads")["waiting"].get<int>() >= 1; }, 60, 0.05);
    const bool renamed = held && waitUntil([&] { return documentsNamed("plan-v2.txt").size() == 1; }, 90, 0.1);
    hold(false);
    ASSERT_TRUE(held && renamed) << client.logTail();

    ASSERT_TRUE(becomesOneDocument("plan-v2.txt", "the second plan\n", 60));
    settle();
    EXPECT_TRUE(becomesOneDocument("plan-v2.txt", "the second plan\n", 0)) << "and nothing took the old name back after";
    EXPECT_EQ(state()["documents"].size(), 1u);
    EXPECT_EQ(listing(collection()), (collection() / "plan-v2.txt").string() + "\n");
    EXPECT_EQ(read(collection() / "plan-v2.txt"), "the second plan\n");
}

// The service stops answering while the network stays: every request, the timeline's fetch
// included, backs off further at each failure. An edit made meanwhile becomes a version soon after
// the service answers again, not once the back-off begun while it was away has run out: the
// deadline below is shorter than that back-off.
TEST_F(DocumentChangesTest, AnEditDuringAnOutageGoesOnceTheServiceAnswersAgain)
{
    const fs::path file = collection() / "plan.txt";
    write(file, "before the outage\n");
    ASSERT_TRUE(becomesOneDocument("plan.txt", "before the outage\n"));
    settle();

    client.server().addFault({{"path", "/api/*"}, {"drop", true}, {"times", 0}});
    const auto backedOff = [&] {
        const std::string log = client.logTail(std::size_t(-1));
        for (auto at = log.find("Will retry provider: <DPTimeline"); at != std::string::npos;
             at = log.find("Will retry provider: <DPTimeline", at + 1)) {
            const auto end = log.find('\n', at);
            if (log.substr(at, end - at).ends_with("after 17 sec"))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(backedOff, 120, 0.2)) << client.logTail();
    write(file, "written during the outage\n");
    client.server().clearFaults();
    ASSERT_TRUE(becomesOneDocument("plan.txt", "written during the outage\n", 12)) << client.logTail();
    EXPECT_EQ(state()["documents"].size(), 1u);
}

}  // namespace
}  // namespace quorvia::test
