/*
 * Feeds timeline entries to a running client and judges the outcome from two sides: the names that
 * appear on the mounted drive and the requests recorded in the service's journal. Tests note a
 * journal position first and then look only at requests after it, so the order of marking, acting
 * and waiting matters. Where a test needs its entries to arrive as one batch, it puts them between
 * hold(true) and hold(false). Waiting for the last entry's effect stands for the whole batch,
 * which relies on entries being applied in order.
 */
#include "integration/Timeline/TimelineDriveTest.h"

#include "CoreLib/Base/PathUtil.h"

#include <fmt/format.h>

namespace quorvia::test {
namespace {

class CursorAndEntriesTest : public TimelineDriveTest {
protected:
    nlohmann::json seed() override
    {
        auto seed = TimelineDriveTest::seed();
        auto& acme = seed["tenants"][0];
        // Bob is the only member of g1 at the start, so the collection shared with that group can
        // reach Dana only once she joins, which the last test depends on.
        acme["groups"] = {{{"id", "g1"}, {"members", {kBob}}}};
        acme["collections"].push_back({{"id", "c900"}, {"name", "Group room"}, {"owner", kBob}, {"groups", {"g1"}}});
        // History from before the client's first start: never applied.
        acme["timeline"] = {{{"type", "folder-created"},
                             {"creator", kBob},
                             {"details", {{"folder", "f901"}, {"parent", "none"}, {"collection", "c191"}, {"folder-name", "Ghost"}}}}};
        return seed;
    }
    nlohmann::json folderCreated(const std::string& id, const std::string& name)
    {
        return {{"type", "folder-created"},
                {"creator", kBob},
                {"details", {{"folder", id}, {"parent", "none"}, {"collection", "c191"}, {"folder-name", name}}}};
    }
};

TEST_F(CursorAndEntriesTest, BatchOf250ComesInPagesAndAppliesInOrder)
{
    EXPECT_FALSE(fs::exists(acme("My Documents/Ghost")));
    const auto before = namesIn(acme("My Documents"));
    hold(true);
    // Ids in sending order: 0 to 124 are the creations, 125 to 249 the renames. With pages of 100,
    // ids[99] and ids[199] end the first two pages and ids[249] ends the batch.
    std::vector<std::string> ids;
    for (int i = 0; i < 125; ++i)
        ids.push_back(rawEntry(folderCreated(fmt::format("fx{:03}", i), fmt::format("n{:03}", i))));
    // Some folders are created on one page and renamed on a later one: fx100 is made by entry 100
    // on page two and renamed by entry 225 on page three. Pages applied out of order would leave
    // an n-name behind.
    for (int i = 0; i < 125; ++i)
        ids.push_back(rawEntry({{"type", "folder-renamed"},
                                {"creator", kBob},
                                {"details", {{"folder", fmt::format("fx{:03}", i)}, {"folder-name", fmt::format("r{:03}", i)}}}}));
    const auto released = journalEnd();
    hold(false);

    // The batch is applied in order: every folder is made, then renamed; wait for the last rename.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto names = namesIn(acme("My Documents"));
            return names.size() == before.size() + 125 && names.contains("r124");
        },
        120, 0.5))
        << namesIn(acme("My Documents")).size();
    // Renamed folders have four characters, such as r007. A leftover n007 would mean its rename
    // was lost or came before its creation.
    for (const auto& name : namesIn(acme("My Documents")))
        EXPECT_TRUE(before.contains(name) || (name.starts_with("r") && name.size() == 4)) << name;

    // One fetch of three pages, then the next fetch starts after the batch's last entry.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& request : timelineRequests(released))
                if (request["body"]["params"].value("previous-id", "") == ids.back())
                    return true;
            return false;
        }, kEventDeadlineSeconds, 0.2));
    std::vector<std::string> cursors;
    for (const auto& request : timelineRequests(released))
        cursors.push_back(request["body"]["params"].value("previous-id", ""));
    // Earlier requests may carry an older cursor, so the first page's end is searched for instead
    // of assumed to be at a fixed place. The size check must come before first + 1 and first + 2
    // are read.
    auto first = std::find(cursors.begin(), cursors.end(), ids[99]);
    ASSERT_NE(first, cursors.end());
    ASSERT_GE(cursors.end() - first, 3);
    EXPECT_EQ(*(first + 1), ids[199]);
    EXPECT_EQ(*(first + 2), ids[249]);
    EXPECT_EQ(clientWrites(released), std::vector<nlohmann::json>{});
}

TEST_F(CursorAndEntriesTest, AfterARestartTheFirstFetchWaitsOneIntervalAndDriveChangesWaitForIt)
{
    ASSERT_TRUE(client.stop());
    const auto since = journalEnd();
    client.launch(false);
    ASSERT_TRUE(client.waitForMount());
    // Timed from the moment the mount is noticed, so the bounds below judge the delay before the
    // first fetch and not the client's startup.
    const auto mounted = std::chrono::steady_clock::now();
    ASSERT_TRUE(fs::create_directory(acme("My Documents/Made at start")));
    ASSERT_TRUE(waitUntil([&] { return !timelineRequests(since).empty(); }, kEventDeadlineSeconds, 0.05));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - mounted).count();
    EXPECT_GE(waited, 3.5);
    EXPECT_LE(waited, 12);
    const auto firstFetch = timelineRequests(since).front()["seq"].get<std::uint64_t>();

    ASSERT_TRUE(waitUntil([&] { return !requestsTo(since, "POST", "/folders").empty(); }, kEventDeadlineSeconds, 0.2));
    // The journal's sequence numbers give the order: the folder made right after the mount may be
    // sent only after the first timeline fetch.
    EXPECT_GT(requestsTo(since, "POST", "/folders").front()["seq"].get<std::uint64_t>(), firstFetch);
}

TEST_F(CursorAndEntriesTest, RawEntriesAreSkippedOrSafelyNamed)
{
    // Three levels are recorded because a folder named ".." or "." could do its damage above My
    // Documents, where a look at that folder alone would miss it.
    const auto tenantNames = namesIn(client.mountPath());
    const auto before = namesIn(acme());
    const auto inMyDocuments = namesIn(acme("My Documents"));
    hold(true);
    rawEntry({{"type", "no-such-type"}, {"details", {{"folder", "f950"}}}});
    rawEntry({{"type", "folder-created"}});
    rawEntry({{"type", "folder-created"}, {"details", {{"folder", "f951"}, {"collection", "c191"}}}});
    const std::vector<std::string> names = {"..", ".", "", "a/b", std::string(300, 'x')};
    for (std::size_t i = 0; i < names.size(); ++i)
        rawEntry(folderCreated(fmt::format("f96{}", i), names[i]));
    // A well-formed entry comes last, so that its folder shows that the odd ones before it did not
    // stop the batch.
    rawEntry(folderCreated("f970", "After raw"));
    hold(false);

    ASSERT_TRUE(waitUntil([&] { return fs::is_directory(acme("My Documents/After raw")); }, kEventDeadlineSeconds, 0.2));
    const auto made = namesIn(acme("My Documents"));
    // The five odd names and "After raw" make six new folders, while the three malformed entries
    // make none.
    EXPECT_EQ(made.size(), inMyDocuments.size() + names.size() + 1) << ::testing::PrintToString(made);
    EXPECT_TRUE(made.contains("a:b"));
    for (const auto& name : made) {
        EXPECT_TRUE(PathUtil::isSafePathComponent(name)) << name;
        EXPECT_LE(name.size(), 255u);
    }
    EXPECT_EQ(namesIn(client.mountPath()), tenantNames);
    EXPECT_EQ(namesIn(acme()), before);
}

TEST_F(CursorAndEntriesTest, JoiningAGroupRefetchesRootContainersOnlyForTheSignedInUser)
{
    auto since = journalEnd();
    client.server().control("POST", "event", {{"tenant", kTenant}, {"type", "user-added-to-group"}, {"group", "g1"}, {"member", "u-acme-cleo"}});
    // An absence needs time to prove: three timeline requests after the event give the client the
    // chance to ask for collections if it wrongly would.
    ASSERT_TRUE(waitUntil([&] { return timelineRequests(since).size() >= 3; }, kEventDeadlineSeconds, 0.2));
    EXPECT_TRUE(requestsTo(since, "GET", "/collections").empty());

    since = journalEnd();
    client.server().control("POST", "event", {{"tenant", kTenant}, {"type", "user-added-to-group"}, {"group", "g1"}, {"member", kDana}});
    ASSERT_TRUE(waitUntil([&] { return !requestsTo(since, "GET", "/collections").empty(); }, kEventDeadlineSeconds, 0.2));
    EXPECT_TRUE(namesIn(acme()).contains("Group room"));
}

}  // namespace
}  // namespace quorvia::test
