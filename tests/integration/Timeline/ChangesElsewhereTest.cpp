/*
 * Bob changes folders, collections and placements through the service's API, and the tests look
 * for the result on the mounted drive. A FolderWatch set up before the change catches the
 * file-system event, and a look at the folder then confirms the new state and that the old one is
 * gone. Where several changes must arrive together, they are made between hold(true) and
 * hold(false). The journal mark taken at the start lets the end of a test prove that the client
 * did not echo Bob's changes; in the last test the client does send a folder of its own, and the
 * count of its requests is checked instead.
 */
#include "integration/Timeline/TimelineDriveTest.h"

namespace quorvia::test {
namespace {

// Changes Bob makes on the service reach the drive within one poll, as real file-system events,
// and the client sends nothing back.
class ChangesElsewhereTest : public TimelineDriveTest {
protected:
    // Adds one document with two placements, in a folder of one collection and directly in another
    // collection, for the test that erases the folder.
    nlohmann::json seed() override
    {
        auto seed = TimelineDriveTest::seed();
        auto& acme = seed["tenants"][0];
        acme["folders"].push_back({{"id", "f500"}, {"name", "Shared stuff"}, {"collection", "c191"}, {"parent", "none"}});
        acme["documents"].push_back({{"id", "d500"},
                                     {"filename", "twice filed.txt"},
                                     {"owner", kBob},
                                     {"content", "filed in two places"},
                                     {"folders", {"f500"}},
                                     {"collections", {"c88"}}});
        return seed;
    }
};

// Follows one folder by its identifier through a new name, a new parent, a new collection and its
// end. The steps build on each other, so the preconditions are asserted.
TEST_F(ChangesElsewhereTest, FolderCreatedRenamedMovedAndDeleted)
{
    // Both watches exist before the first change, since inotify does not report what happened
    // earlier.
    FolderWatch myDocuments(acme("My Documents"));
    FolderWatch engineering(acme("Engineering"));
    const auto since = journalEnd();

    const auto id = created(api->postJson("folders", {{"name", "From Bob"}, {"collection", "c191"}, {"parent", "none"}}, bob));
    ASSERT_TRUE(myDocuments.waitFor(IN_CREATE, "From Bob", kOnePoll));
    EXPECT_TRUE(fs::is_directory(acme("My Documents/From Bob")));

    ASSERT_EQ(api->putJson("folder/" + id, {{"name", "Renamed by Bob"}}, bob).status, 204);
    // A rename must arrive as a move; a delete followed by a create would leave this wait without
    // its event.
    ASSERT_TRUE(myDocuments.waitFor(IN_MOVED_TO, "Renamed by Bob", kOnePoll));
    EXPECT_FALSE(fs::exists(acme("My Documents/From Bob")));

    // A move is a mirror-only change: the refreshed folders tell the watchers.
    ASSERT_EQ(api->putJson("folder/" + id, {{"parent", "f192"}}, bob).status, 204);
    // The watch is on the parent, so the refreshed target folder is reported under its own name.
    // The event tells that something changed, not that the listing is ready, hence the wait that
    // follows.
    ASSERT_TRUE(myDocuments.waitFor(IN_ATTRIB, "Ideas 1", kOnePoll));
    EXPECT_TRUE(waitUntil([&] { return fs::is_directory(acme("My Documents/Ideas 1/Renamed by Bob")); }, kEventDeadlineSeconds, 0.1));
    EXPECT_FALSE(namesIn(acme("My Documents")).contains("Renamed by Bob"));

    // Parent and collection change in one request, which takes the folder out of "Ideas 1" to the
    // top level of Engineering.
    ASSERT_EQ(api->putJson("folder/" + id, {{"parent", "none"}, {"collection", "c88"}}, bob).status, 204);
    // Here the target is the watched folder itself, and inotify gives no name with such an event.
    ASSERT_TRUE(engineering.waitFor(IN_ATTRIB, "", kOnePoll));
    EXPECT_TRUE(waitUntil([&] { return fs::is_directory(acme("Engineering/Renamed by Bob")); }, kEventDeadlineSeconds, 0.1));
    EXPECT_FALSE(fs::exists(acme("My Documents/Ideas 1/Renamed by Bob")));

    ASSERT_EQ(api->postJson("folder/" + id, {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}}, bob).status, 200);
    ASSERT_TRUE(engineering.waitFor(IN_DELETE, "Renamed by Bob", kOnePoll));
    EXPECT_FALSE(fs::exists(acme("Engineering/Renamed by Bob")));

    // Comparing with an empty list, rather than asking for empty(), prints the unwanted requests
    // when this fails.
    EXPECT_EQ(clientWrites(since), std::vector<nlohmann::json>{});
}

TEST_F(ChangesElsewhereTest, CollectionCreatedRenamedAndDeleted)
{
    // Collections are the folders directly below the tenant's, so one watch there sees them come,
    // change and go.
    FolderWatch tenant(acme());
    const auto since = journalEnd();

    const auto id = created(api->postJson("collections", {{"name", "Bob's plans"}}, bob));
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme()).contains("Bob's plans"); }, kEventDeadlineSeconds, 0.2));
    // A new collection may be announced by a refresh of the tenant's folder or by a create event;
    // either will do. The waits are short because the listing has already shown the name.
    EXPECT_TRUE(tenant.waitFor(IN_ATTRIB | IN_CREATE, "", 5) || tenant.waitFor(IN_CREATE, "Bob's plans", 1));

    ASSERT_EQ(api->putJson("collection/" + id, {{"name", "Bob's old plans"}}, bob).status, 204);
    ASSERT_TRUE(tenant.waitFor(IN_MOVED_TO, "Bob's old plans", kOnePoll));
    EXPECT_FALSE(namesIn(acme()).contains("Bob's plans"));

    ASSERT_EQ(api->postJson("collection/" + id, {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}}, bob).status, 200);
    ASSERT_TRUE(tenant.waitFor(IN_DELETE, "Bob's old plans", kOnePoll));

    EXPECT_EQ(clientWrites(since), std::vector<nlohmann::json>{});
}

TEST_F(ChangesElsewhereTest, ErasedFolderLeavesItsDocumentWhereElseItIsFiled)
{
    const std::string placeholder = "twice filed.txt.quorvia";
    // Both placements must be visible before the change, or finding the document in Engineering
    // afterwards would say nothing about what the erase left alone.
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("My Documents/Shared stuff")).contains(placeholder); }, kEventDeadlineSeconds, 0.2));
    ASSERT_TRUE(namesIn(acme("Engineering")).contains(placeholder));
    // On the parent of the folder to be erased, because that is where its deletion is reported by
    // name.
    FolderWatch myDocuments(acme("My Documents"));
    const auto since = journalEnd();

    // Bob takes the document out of the folder, then erases the folder: one batch.
    hold(true);
    ASSERT_EQ(api->postJson("folder/f500", {{"action", "remove-documents"}, {"params", {{"documents", {"d500"}}}}}, bob).status, 204);
    ASSERT_EQ(api->postJson("folder/f500", {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}}, bob).status, 200);
    hold(false);
    ASSERT_TRUE(myDocuments.waitFor(IN_DELETE, "Shared stuff", kOnePoll));
    // Still filed in Engineering (the drive may show it under its own name once the placement
    // in the erased folder is gone).
    const auto engineering = namesIn(acme("Engineering"));
    EXPECT_TRUE(engineering.contains(placeholder) || engineering.contains("twice filed.txt"));
    bool onService = false;
    // The drive might still show a file that the service has lost, so the service is asked too.
    // The flag stays false if the document is missing as well as if it is in the trash.
    const auto state = client.server().tenantState(kTenant);
    for (const auto& document : state["documents"])
        if (document["id"] == "d500")
            onService = !document.value("trashed", false);
    EXPECT_TRUE(onService);
    EXPECT_EQ(clientWrites(since), std::vector<nlohmann::json>{});
}

TEST_F(ChangesElsewhereTest, FolderMadeOnTheDriveWhileBobMakesTheSameIsOneFolder)
{
    // While the timeline is held, the drive does not learn of Bob's folder, and both sides can
    // make the same name.
    hold(true);
    const auto since = journalEnd();
    const auto id = created(api->postJson("folders", {{"name", "Joint"}, {"collection", "c191"}, {"parent", "none"}}, bob));
    // create_directory() returns false for a folder that is already there, so true also proves
    // that Bob's had not reached the drive yet.
    ASSERT_TRUE(fs::create_directory(acme("My Documents/Joint")));
    // The client's create is refused as taken and waits for the timeline.
    ASSERT_TRUE(waitUntil([&] { return !requestsTo(since, "POST", "/folders").empty(); }, kEventDeadlineSeconds, 0.2));
    const auto released = journalEnd();
    hold(false);
    // Two fresh timeline requests after the release give the client time to take in Bob's folder
    // before the folders are counted.
    ASSERT_TRUE(waitUntil([&] { return timelineRequests(released).size() >= 2; }, kEventDeadlineSeconds, 0.2));
    int onDrive = 0;
    // Counts by prefix, so that a second folder under a changed name, such as "Joint (2)", would
    // make it 2 and fail.
    for (const auto& name : namesIn(acme("My Documents")))
        onDrive += name.starts_with("Joint") ? 1 : 0;
    EXPECT_EQ(onDrive, 1);
    std::vector<std::string> joints;
    const auto state = client.server().tenantState(kTenant);
    for (const auto& folder : state["folders"])
        if (folder["name"].get<std::string>().starts_with("Joint"))
            joints.push_back(folder["id"].get<std::string>());
    // The identifier matters as well as the number: the folder left on the service has to be
    // Bob's, not one the client made in its place.
    EXPECT_EQ(joints, std::vector<std::string>{id}) << ::testing::PrintToString(clientWrites(since));
    // The refused request is the single one; once the timeline brings Bob's folder, the client
    // must not try to create it again.
    EXPECT_EQ(requestsTo(since, "POST", "/folders").size(), 1u);
}

}  // namespace
}  // namespace quorvia::test
