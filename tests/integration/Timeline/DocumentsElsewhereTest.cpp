/*
 * Lets Bob change documents on the service and checks that the client's drive follows: contents,
 * names, places and locks. Nearly every test first waits for its starting files, then marks the
 * journal, makes the change and waits for the drive, because a mark or a change made too early
 * would mix startup traffic into the result. Checks that something did not happen come after
 * further timeline polls, so that a late echo has had its chance to show. Documents in folders
 * kept offline appear under their own names with content, the others as placeholders ending in
 * ".quorvia".
 */
#include "integration/Timeline/DocumentsElsewhereFixture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace quorvia::test {
namespace {

TEST_F(DocumentsElsewhereTest, UploadsBySomeoneElseArriveOnceWithoutAnUploadBack)
{
    keepOffline();
    const auto since = journalEnd();
    // The two uploads differ on purpose: the first lands in the folder kept offline and must
    // arrive with its bytes, the second at the top of a collection that is not offline and must
    // show only as a placeholder.
    client.server().control("POST", "documents",
                            {{"tenant", kTenant}, {"user", kBob}, {"filename", "from bob.txt"}, {"content", "bob's bytes"}, {"folder", "fk"}});
    client.server().control("POST", "documents",
                            {{"tenant", kTenant}, {"user", kBob}, {"filename", "at the top.txt"}, {"content", "top"}, {"collections", {"c88"}}});
    ASSERT_TRUE(waitUntil([&] { return contentOf(acme("My Documents/Kept/from bob.txt")) == "bob's bytes"; }, kEventDeadlineSeconds, 0.2))
        << client.logTail(80);
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("Engineering")).contains("at the top.txt.quorvia"); }, kEventDeadlineSeconds, 0.2));
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    // The whole set is compared, so a second copy of Bob's file under another name would fail here
    // too.
    EXPECT_EQ(namesIn(acme("My Documents/Kept")), (std::set<std::string>{"from bob.txt", "kept.txt"}));
    EXPECT_FALSE(namesIn(acme("Engineering")).contains("at the top.txt"));
    EXPECT_EQ(clientWrites(since), std::vector<nlohmann::json>{});
}

TEST_F(DocumentsElsewhereTest, NewVersionsAndRevertsReachTheDriveAndTheOwnUploadIsNoConflict)
{
    keepOffline();
    const auto file = acme("My Documents/Kept/kept.txt");
    event({{"type", "document-new-version-uploaded"}, {"document-id", "dk"}, {"content", "version two"}});
    ASSERT_TRUE(waitUntil([&] { return contentOf(file) == "version two"; }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
    event({{"type", "document-reverted"}, {"document-id", "dk"}, {"version", 1}});
    ASSERT_TRUE(waitUntil([&] { return contentOf(file) == "version one"; }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);

    // An entry with the version the drive has is skipped: nothing is downloaded.
    std::int64_t current = 0;
    // The current number is read from the service instead of counted here, since the number after
    // a revert is the service's to decide.
    const auto state = client.server().tenantState(kTenant);
    for (const auto& document : state["documents"])
        if (document["id"] == "dk")
            current = document.value("version", std::int64_t{0});
    // Zero would mean the document was not found, and the raw entry below would then not carry the
    // version the drive has.
    ASSERT_GT(current, 0);
    auto since = journalEnd();
    rawEntry({{"type", "document-new-version-uploaded"}, {"details", {{"document-id", "dk"}, {"version", current}}}});
    ASSERT_TRUE(twoPollsAfter(since));
    EXPECT_TRUE(contentDownloads(since, "dk").empty());

    // The user's own save: its echo makes no second file, no conflict and no download.
    since = journalEnd();
    writeContent(file, "my own words");
    ASSERT_TRUE(waitUntil([&] { return !requestsTo(since, "POST", "/api/document/dk").empty(); }, 60, 0.2)) << client.logTail(80);
    // A second mark, taken once the upload is in the journal, limits the download check below to
    // the time in which the echo of that upload comes back.
    const auto uploaded = journalEnd();
    ASSERT_TRUE(twoPollsAfter(uploaded));
    EXPECT_EQ(namesIn(acme("My Documents/Kept")), std::set<std::string>{"kept.txt"});
    EXPECT_EQ(contentOf(file), "my own words");
    EXPECT_TRUE(contentDownloads(uploaded, "dk").empty());
}

// Bob's third version comes while the second is still on its way down: the file is busy with
// that download and the third is not fetched then, but once the second has landed.
TEST_F(DocumentsElsewhereTest, AVersionArrivingWhileTheLastOneIsStillDownloadingIsFetchedAfterIt)
{
    keepOffline();
    const auto file = acme("My Documents/Kept/kept.txt");
    // Below the client's idle timeout, above a poll and the fetch of the third version's record.
    client.server().addFault({{"method", "GET"}, {"path", "/api/document/dk;version=2"}, {"delay-ms", 45000}});
    auto since = journalEnd();
    event({{"type", "document-new-version-uploaded"}, {"document-id", "dk"}, {"content", "version two"}});
    // The path is compared exactly because a content request such as /api/document/dk;version=2
    // begins the same way and must not count as a fetch of the document's record.
    const auto recordFetched = [&](std::uint64_t after) {
        for (const auto& entry : requestsTo(after, "GET", "/api/document/dk"))
            if (entry.value("path", "") == "/api/document/dk")
                return true;
        return false;
    };
    // Bob's third version may come only after the second's record was fetched. Sent earlier, both
    // entries could arrive in one poll and the second version might not be on its way down at all.
    ASSERT_TRUE(waitUntil([&] { return recordFetched(since); }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
    // The mark moves forward so that the next recordFetched cannot be satisfied by the fetch made
    // for version two.
    since = journalEnd();
    event({{"type", "document-new-version-uploaded"}, {"document-id", "dk"}, {"content", "version three"}});
    ASSERT_TRUE(waitUntil([&] { return recordFetched(since); }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);

    // The file is not read meanwhile: opening it would ask for the missing version by itself.
    ASSERT_TRUE(waitUntil([&] { return !requestsTo(since, "GET", "/api/document/dk;version=3").empty(); }, 45 + kOnePoll + 30, 0.5))
        << client.logTail(80);
    ASSERT_TRUE(waitUntil([&] { return contentOf(file) == "version three"; }, kEventDeadlineSeconds, 0.2)) << contentOf(file);
    // Looks again after two more polls: the delayed bytes of version two must not end up over
    // version three.
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    EXPECT_EQ(contentOf(file), "version three");
    EXPECT_EQ(namesIn(file.parent_path()), std::set<std::string>{"kept.txt"});
    EXPECT_EQ(clientWrites(since), std::vector<nlohmann::json>{});
}

TEST_F(DocumentsElsewhereTest, RenameOfADocumentFiledTwiceRenamesBothFilesInPlace)
{
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("My Documents/Place C")).contains("renamed.txt.quorvia"); }, kEventDeadlineSeconds, 0.2));
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("Engineering/Place A")).contains("two places.txt.quorvia"); }, kEventDeadlineSeconds, 0.2));
    ASSERT_TRUE(namesIn(acme("My Documents/Place C")).contains("two places.txt.quorvia"));
    // The watches must stand before the rename, since inotify reports only what happens after a
    // watch is added. They tell a rename in place, seen as a pair of move events, from a deletion
    // followed by a new file, which would leave the same names.
    FolderWatch placeA(acme("Engineering/Place A"));
    FolderWatch placeC(acme("My Documents/Place C"));
    const auto since = journalEnd();

    ASSERT_EQ(api->postJson("document/dtwo", {{"action", "rename"}, {"params", {{"filename", "renamed.txt"}}}}, bob).status, 200);
    ASSERT_TRUE(placeA.waitFor(IN_MOVED_TO, "renamed.txt.quorvia", kOnePoll + 5)) << client.logTail(80);
    // One second is enough here: for one rename inotify queues the event for the old name before
    // the one for the new name.
    ASSERT_TRUE(placeA.waitFor(IN_MOVED_FROM, "two places.txt.quorvia", 1));
    // Unique beside the sibling that has the name already; still a placeholder.
    const auto inC = namesIn(acme("My Documents/Place C"));
    // With exactly two names in the folder, the loop below can take the one that is not the
    // sibling's as the renamed document.
    ASSERT_EQ(inC.size(), 2u) << ::testing::PrintToString(inC);
    std::string renamedInC;
    for (const auto& name : inC)
        if (name != "renamed.txt.quorvia")
            renamedInC = name;
    EXPECT_TRUE(renamedInC.starts_with("renamed")) << renamedInC;
    // The part that makes the name unique has to come before ".txt.quorvia", so that both the
    // document's own extension and the placeholder's suffix survive.
    EXPECT_TRUE(renamedInC.ends_with(".txt.quorvia")) << renamedInC;
    EXPECT_TRUE(placeC.waitFor(IN_MOVED_TO, renamedInC, 5));
    EXPECT_TRUE(contentDownloads(since, "dtwo").empty());
    EXPECT_EQ(clientWrites(since), std::vector<nlohmann::json>{});
}

TEST_F(DocumentsElsewhereTest, MovesRemovalsAndDeletionsAreFollowedWithoutEchoes)
{
    // The starting places must be on the drive first. Otherwise a document could be listed
    // straight in its final place, and no move would be tested.
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("Engineering/Place A")).contains("move me.txt.quorvia"); }, kEventDeadlineSeconds, 0.2));
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("Engineering/Place B")).contains("same.txt.quorvia"); }, kEventDeadlineSeconds, 0.2));
    ASSERT_TRUE(namesIn(acme("Engineering/Place B")).contains("inner.txt.quorvia"));
    const auto since = journalEnd();

    event({{"type", "document-moved-to-folder"}, {"document-id", "dmove"}, {"source-folder", "fa"}, {"target-folder", "fb"}});
    // A same-named file in the target is never replaced: the moved one takes a unique name there.
    event({{"type", "document-moved-to-folder"}, {"document-id", "dclash"}, {"source-folder", "fa"}, {"target-folder", "fb"}});
    // Removing dq from the folder leaves it in the collection, so its placeholder is expected one
    // level up, directly in Engineering.
    ASSERT_EQ(api->postJson("folder/fb", {{"action", "remove-documents"}, {"params", {{"documents", {"dq"}}}}}, bob).status, 204);
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("Engineering/Place B")).contains("move me.txt.quorvia"); }, kEventDeadlineSeconds, 0.2))
        << client.logTail(80);
    EXPECT_FALSE(namesIn(acme("Engineering/Place A")).contains("move me.txt.quorvia"));
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("Engineering")).contains("inner.txt.quorvia"); }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
    EXPECT_FALSE(namesIn(acme("Engineering/Place B")).contains("inner.txt.quorvia"));
    std::set<std::string> same;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Cleared on each try, so that names seen at different moments do not add up to two.
            same.clear();
            for (const auto& name : namesIn(acme("Engineering/Place B")))
                if (name.starts_with("same"))
                    same.insert(name);
            return same.size() == 2;
        }, kEventDeadlineSeconds, 0.2))
        << client.logTail(80);
    // The document that was in Place B already keeps the plain name, so the one that moved in is
    // the one with the changed name.
    EXPECT_TRUE(same.contains("same.txt.quorvia"));
    EXPECT_FALSE(namesIn(acme("Engineering/Place A")).contains("same.txt.quorvia")) << "the drive follows the service";

    // This time dmove leaves the collection itself and not just a folder. It was seeded in no
    // other collection, so it has to disappear instead of moving up to Engineering.
    ASSERT_EQ(api->postJson("collection/c88", {{"action", "remove-documents"}, {"params", {{"documents", {"dmove"}}}}}, bob).status, 204);
    ASSERT_EQ(api->del("document/dsame", bob).status, 204);
    ASSERT_TRUE(waitUntil(
        [&] {
            // Both names are looked up in one listing, so the condition describes a single moment.
            const auto names = namesIn(acme("Engineering/Place B"));
            return !names.contains("move me.txt.quorvia") && !names.contains("same.txt.quorvia");
        }, kEventDeadlineSeconds, 0.2))
        << client.logTail(80);
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    EXPECT_EQ(clientWrites(since), std::vector<nlohmann::json>{});
}

TEST_F(DocumentsElsewhereTest, ALockBySomeoneElseRefusesRenameAndWritingUntilRemoved)
{
    keepOffline();
    const auto file = acme("My Documents/Kept/kept.txt");
    const auto renamed = acme("My Documents/Kept/other.txt");
    auto since = journalEnd();
    event({{"type", "document-lock-added"}, {"document-id", "dk"}, {"lock", "create-new-version"}});
    // A lock changes nothing in the listing to wait for, so two polls after the mark stand for the
    // entry having been applied.
    ASSERT_TRUE(twoPollsAfter(since));
    EXPECT_NE(std::rename(file.c_str(), renamed.c_str()), 0);
    const int refused = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_LT(refused, 0);
    // An EXPECT does not end the test, so if the open succeeds against expectation the descriptor
    // still has to be closed.
    if (refused >= 0)
        ::close(refused);
    // The lock is only against changes; reading the file goes on working.
    EXPECT_EQ(contentOf(file), "version one");

    since = journalEnd();
    event({{"type", "document-lock-removed"}, {"document-id", "dk"}, {"lock", "create-new-version"}});
    ASSERT_TRUE(twoPollsAfter(since));
    const int writable = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(writable, 0) << std::strerror(errno);
    if (writable >= 0)
        ::close(writable);
    // The rename comes last because it takes away the path that the open above uses.
    EXPECT_EQ(std::rename(file.c_str(), renamed.c_str()), 0) << std::strerror(errno);
}

TEST_F(DocumentsElsewhereTest, RestoredAfterDeletedInOneBatchIsBackAndDeletedVersionsDownloadAgain)
{
    keepOffline();
    // Holding the timeline puts the deletion and the restore into one batch, so the client meets
    // both entries together and not the deletion a poll earlier.
    hold(true);
    ASSERT_EQ(api->del("document/dk", bob).status, 204);
    event({{"type", "document-restored-from-trash"}, {"document-id", "dk"}});
    auto since = journalEnd();
    hold(false);
    // The polls must come before the content check: the old file with the same bytes is there
    // until the batch is applied and would satisfy the wait at once.
    ASSERT_TRUE(twoPollsAfter(since));
    ASSERT_TRUE(waitUntil([&] { return contentOf(acme("My Documents/Kept/kept.txt")) == "version one"; }, kEventDeadlineSeconds, 0.2))
        << client.logTail(80);

    // Version two on the drive, then deleted on the service: the content is downloaded again.
    event({{"type", "document-new-version-uploaded"}, {"document-id", "dk"}, {"content", "version two"}});
    ASSERT_TRUE(waitUntil([&] { return contentOf(acme("My Documents/Kept/kept.txt")) == "version two"; }, kEventDeadlineSeconds, 0.2));
    since = journalEnd();
    event({{"type", "document-version-deleted"}, {"document-id", "dk"}, {"version", 2}});
    // The journal is asked as well as the file, since the drive has held version one's bytes
    // before and the text alone would not show that they were downloaded again.
    ASSERT_TRUE(waitUntil([&] { return !contentDownloads(since, "dk").empty(); }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
    EXPECT_TRUE(waitUntil([&] { return contentOf(acme("My Documents/Kept/kept.txt")) == "version one"; }, kEventDeadlineSeconds, 0.2));
}

TEST_F(DocumentsElsewhereTest, DeletedOnTheServerWhileTheOwnDeleteWaitsIsNotSentAgain)
{
    keepOffline();
    const auto file = acme("My Documents/Kept/kept.txt");
    const auto downloaded = client.home().appData() / "downloads" / "dk";
    // The end of this file is the sign, further down, that the deletion was applied. If it were
    // missing from the start, that wait would succeed without proving anything.
    ASSERT_TRUE(fs::exists(downloaded));
    hold(true);
    ASSERT_EQ(api->del("document/dk", bob).status, 204);
    // Another program keeps writing on the drive. The queue holds the user's delete back only up
    // to its bound, so the delete may still meet the service's deletion first (answered 404).
    const int busy = ::open(acme("My Documents/Kept/busy.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(busy, 0) << std::strerror(errno);
    // Writes one byte about every 50 milliseconds until asked to stop, and gives up when a write
    // fails, so the drive does not come to rest while the user's delete is waiting.
    std::jthread writer([busy](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (::write(busy, "b", 1) != 1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the other program's pace
        }
    });
    // The user deletes the same document while the service's deletion is still held, so two
    // deletions of one document are pending on the client.
    ASSERT_TRUE(fs::remove(file));
    const auto since = journalEnd();
    hold(false);
    // The result is stored and asserted only after the writer has ended. A failing ASSERT here
    // would leave the test at once, with the descriptor still open.
    const bool applied = waitUntil([&] { return !fs::exists(downloaded); }, 3 * kOnePoll, 0.2);
    writer.request_stop();
    // The join has to come before the close, or the thread could write to a descriptor that is
    // already closed and perhaps in use for something else.
    writer.join();
    ::close(busy);
    ASSERT_TRUE(applied) << client.logTail(200);
    const auto appliedAt = journalEnd();
    ASSERT_TRUE(twoPollsAfter(appliedAt));
    // One request is allowed, since the user's delete may go out before the service's deletion is
    // applied. Once it has been applied, none may follow.
    EXPECT_LE(requestsTo(since, "DELETE", "/api/document/dk").size(), 1u) << client.logTail(200);
    EXPECT_TRUE(requestsTo(appliedAt, "DELETE", "/api/document/dk").empty()) << client.logTail(200);
    EXPECT_FALSE(namesIn(acme("My Documents/Kept")).contains("kept.txt"));
    // Removed by the service's deletion, or by the own delete that met it first.
    const auto log = client.logTail(4000);
    // Either message is accepted, because which of the two deletions removes the local data
    // depends on timing.
    EXPECT_TRUE(log.find("from DB and from disk.") != std::string::npos
        || log.find("Deleting document data for kept.txt") != std::string::npos);
}

TEST_F(DocumentsElsewhereTest, DeletedVersionWhoseNumberComesBackIsDownloadedAgain)
{
    keepOffline();
    const auto file = acme("My Documents/Kept/kept.txt");
    event({{"type", "document-new-version-uploaded"}, {"document-id", "dk"}, {"content", "version two"}});
    ASSERT_TRUE(waitUntil([&] { return contentOf(file) == "version two"; }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);

    // Version two deleted, then a new upload: the service numbers it two again.
    hold(true);
    event({{"type", "document-version-deleted"}, {"document-id", "dk"}, {"version", 2}});
    event({{"type", "document-new-version-uploaded"}, {"document-id", "dk"}, {"content", "version two, again"}});
    const auto state = client.server().tenantState(kTenant);
    for (const auto& document : state["documents"]) {
        if (document["id"] == "dk") {
            // Makes sure the situation is the intended one: the new upload really has the number 2
            // that the drive already knows from the deleted version.
            ASSERT_EQ(document.value("version", 0), 2);
        }
    }
    const auto since = journalEnd();
    hold(false);
    // Only the text can tell the two apart. A client that compares version numbers alone would
    // find 2 on both sides and keep the deleted bytes.
    EXPECT_TRUE(waitUntil([&] { return contentOf(file) == "version two, again"; }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
    // The forced read and the new version's own read may both fetch it when the second starts
    // before the first has finished; what matters is that the new bytes are fetched at all.
    const auto downloads = contentDownloads(since, "dk").size();
    EXPECT_GE(downloads, 1u);
    EXPECT_LE(downloads, 2u);
    EXPECT_EQ(clientWrites(since), std::vector<nlohmann::json>{});
}

TEST_F(DocumentsElsewhereTest, BatchAppliedTwiceMakesNoDriveOperationTheSecondTime)
{
    keepOffline();
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("Engineering/Place A")).contains("move me.txt.quorvia"); }, kEventDeadlineSeconds, 0.2));
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("Engineering/Place B")).contains("inner.txt.quorvia"); }, kEventDeadlineSeconds, 0.2));
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("My Documents/Place C")).contains("renamed.txt.quorvia"); }, kEventDeadlineSeconds, 0.2));
    // The newest entry before the changes becomes the cursor for the later scroll, which then
    // returns only this test's batch. With an empty timeline there is no cursor to set and the
    // scroll starts without one.
    const auto newest = api->postJson("timeline", {{"action", "search"}, {"params", {{"rows", 1}}}}, bob).json()["entries"];
    nlohmann::json after = {{"rows", 100}};
    if (!newest.empty())
        after["previous-id"] = newest[0]["id"];

    // Seven different kinds of change follow, one call each: rename, move, removal from a folder,
    // addition to a folder, deletion, new version and lock. That is where the lower bound of seven
    // entries comes from.
    hold(true);
    ASSERT_EQ(api->postJson("document/dtwo", {{"action", "rename"}, {"params", {{"filename", "two names.txt"}}}}, bob).status, 200);
    event({{"type", "document-moved-to-folder"}, {"document-id", "dmove"}, {"source-folder", "fa"}, {"target-folder", "fb"}});
    ASSERT_EQ(api->postJson("folder/fb", {{"action", "remove-documents"}, {"params", {{"documents", {"dq"}}}}}, bob).status, 204);
    ASSERT_EQ(api->postJson("folder/fa", {{"action", "add-documents"}, {"params", {{"documents", {"dsib"}}}}}, bob).status, 204);
    ASSERT_EQ(api->del("document/dsame", bob).status, 204);
    event({{"type", "document-new-version-uploaded"}, {"document-id", "dk"}, {"content", "version two"}});
    event({{"type", "document-lock-added"}, {"document-id", "dclash"}, {"lock", "create-new-version"}});
    hold(false);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto placeA = namesIn(acme("Engineering/Place A"));
            const auto placeB = namesIn(acme("Engineering/Place B"));
            return contentOf(acme("My Documents/Kept/kept.txt")) == "version two" && placeA.contains("two names.txt.quorvia") &&
                   placeA.contains("renamed.txt.quorvia") && placeB.contains("move me.txt.quorvia") &&
                   !placeB.contains("inner.txt.quorvia") && !placeB.contains("same.txt.quorvia");
        }, kEventDeadlineSeconds, 0.2))
        << client.logTail(80);
    // The wait above cannot see the lock, which changes no name or content, so two more polls give
    // it time to be applied before the state is recorded.
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    const std::vector<std::string> folders = {"Engineering", "Engineering/Place A", "Engineering/Place B", "My Documents/Place C",
                                              "My Documents/Kept"};
    const auto listing = [&] {
        std::map<std::string, std::set<std::string>> names;
        for (const auto& folder : folders)
            names[folder] = namesIn(acme(folder));
        return names;
    };
    const auto before = listing();

    // The same entries once more, as a repeated answer would bring them.
    const auto batch =
        api->postJson("timeline", {{"action", "scroll"}, {"params", after}}, bob)
            .json()["entries"];
    // Fewer entries would mean that part of the batch is missing, and the second round would prove
    // less than it claims.
    ASSERT_GE(batch.size(), 7u) << batch.dump();
    std::vector<std::unique_ptr<FolderWatch>> watches;
    // Watches are set after the first round and before the second, so any event they report
    // belongs to the repeated entries.
    for (const auto& folder : folders)
        watches.push_back(std::make_unique<FolderWatch>(acme(folder)));
    const auto since = journalEnd();
    for (auto entry : batch) {
        // The loop works on a copy of each entry, and its old id is dropped so that it can be
        // entered again as a new one.
        entry.erase("id");
        rawEntry(entry);
    }
    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(contentOf(acme("My Documents/Kept/kept.txt")), "version two");
    // An equal listing is not enough: a file renamed away and back, or deleted and made again,
    // would leave the same names but not an empty list of events.
    for (const auto& watch : watches)
        EXPECT_EQ(watch->seen(), std::vector<std::string>{});
    // Content requests carry ";version=" in their path, so this covers downloads of any document,
    // while plain fetches of records stay allowed.
    EXPECT_TRUE(requestsTo(since, "GET", ";version=").empty());
    EXPECT_EQ(clientWrites(since), std::vector<nlohmann::json>{});
}

// A document in two collections, held open in one, removed from it by a colleague: only that
// place goes. The other place keeps its name and bytes, the service's name stays, no hidden
// name shows anywhere, and the program holding it reads it to the end.
TEST_F(DocumentsElsewhereTest, ADocumentRemovedWhereItIsOpenKeepsItsOtherPlace)
{
    const auto inA = acme("Engineering/Place A/two places.txt");
    const auto inC = acme("My Documents/Place C/two places.txt");
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("Engineering")).contains("Place A"); }, kEventDeadlineSeconds, 0.2));
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("My Documents")).contains("Place C"); }, kEventDeadlineSeconds, 0.2));
    // Both folders are made offline because the test needs real bytes in both places: one to hold
    // open and one to compare afterwards.
    ASSERT_EQ(command("sync-container", "acme.fa").status, 0);
    ASSERT_EQ(command("sync-container", "acme.fc").status, 0);
    ASSERT_TRUE(waitUntil([&] { return contentOf(inA) == "twice" && contentOf(inC) == "twice"; }, 60, 0.2))
        << client.logTail(80);

    const int holder = ::open(inA.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    char first[2] = {};
    // Two of the five bytes, "tw", are read before the removal, so the "ice" that completes the
    // word has to come through the same descriptor after the name is gone.
    ASSERT_EQ(::read(holder, first, sizeof first), 2);
    ASSERT_EQ(api->postJson("collection/c88", {{"action", "remove-documents"}, {"params", {{"documents", {"dtwo"}}}}}, bob).status,
              204);
    ASSERT_TRUE(waitUntil([&] { return !namesIn(acme("Engineering/Place A")).contains("two places.txt"); }, kEventDeadlineSeconds, 0.2))
        << client.logTail(80);
    char rest[64] = {};
    const ssize_t count = ::read(holder, rest, sizeof rest);
    // A failed read returns -1, which as a size would be enormous, so anything not above zero
    // counts as no bytes and the comparison fails cleanly.
    EXPECT_EQ(std::string(first, 2) + std::string(rest, count > 0 ? static_cast<size_t>(count) : 0), "twice");
    ::close(holder);

    ASSERT_TRUE(twoPollsAfter(journalEnd()));
    EXPECT_EQ(contentOf(inC), "twice");
    for (const auto& folder : {acme("Engineering/Place A"), acme("My Documents/Place C")})
        for (const auto& name : namesIn(folder))
            EXPECT_FALSE(name.starts_with(".fuse_hidden")) << folder << ": " << name;
    EXPECT_TRUE(namesIn(acme("My Documents/Place C")).contains("two places.txt"));
    nlohmann::json onService;
    const auto state = client.server().tenantState(kTenant);
    for (const auto& document : state["documents"])
        if (document["id"] == "dtwo")
            onService = document;
    // Asks the service itself: had the client passed a hidden name on as a rename, the document
    // would now carry it for everyone.
    EXPECT_EQ(onService.value("filename", ""), "two places.txt") << onService.dump();
}

}  // namespace
}  // namespace quorvia::test
