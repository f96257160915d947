/*
 * Bob's create, rename and erase go to the service through its API, and an inotify watch on the
 * tenant's folder must report each one in turn. Each step works on the collection the step before
 * it left, so a failed wait ends the test.
 */
#include "integration/Sync/OfflineSyncTest.h"
#include "integration/Timeline/TimelineDriveTest.h"

namespace quorvia::test {
namespace {

// On a tenant kept offline whole, collections another user creates, renames and erases come
// onto the drive as real directory changes, and the client sends nothing back.
class SyncedTenantTest : public OfflineSyncTest {};

TEST_F(SyncedTenantTest, CollectionCreatedRenamedAndDeletedElsewhere)
{
    start();
    ASSERT_EQ(command("sync-all").status, 0);
    ASSERT_TRUE(contentArrives("Sync Box"));

    ServiceClient api(client.server().port());
    const auto bob = client.server().actAs(kTenant, kBob);
    // Inotify reports only what happens after the watch is added, so it has to stand before Bob's
    // first request.
    FolderWatch tenant(acme());
    const auto since = journalEnd();
    constexpr double kOnePoll = 15;

    const auto reply = api.postJson("collections", {{"name", "Bob's plans"}}, bob);
    ASSERT_LT(reply.status, 300) << reply.body;
    const std::string id = reply.json().value("id", "");
    ASSERT_TRUE(tenant.waitFor(IN_CREATE, "Bob's plans", kOnePoll)) << client.logTail(60);
    EXPECT_TRUE(fs::is_directory(acme("Bob's plans")));

    ASSERT_EQ(api.putJson("collection/" + id, {{"name", "Bob's old plans"}}, bob).status, 204);
    // A directory made anew under the new name would raise IN_CREATE and fail here; only a real
    // rename gives IN_MOVED_TO.
    ASSERT_TRUE(tenant.waitFor(IN_MOVED_TO, "Bob's old plans", kOnePoll)) << client.logTail(60);
    EXPECT_FALSE(namesIn(acme()).contains("Bob's plans"));

    ASSERT_EQ(api.postJson("collection/" + id, {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}}, bob).status, 200);
    ASSERT_TRUE(tenant.waitFor(IN_DELETE, "Bob's old plans", kOnePoll)) << client.logTail(60);
    EXPECT_FALSE(namesIn(acme()).contains("Bob's old plans"));

    // The mark predates Bob's first change, so an echo of any of the three would be listed.
    EXPECT_EQ(clientWrites(since), std::vector<nlohmann::json>{});
}

}  // namespace
}  // namespace quorvia::test
