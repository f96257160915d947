/*
 * Checks how a batch of timeline entries is thinned and reordered before it is used, and how
 * handlers decide that two entries are equal. The first test runs a list of small batches through
 * one preprocessor together with the shared handler table, then compares the ids that come out
 * with the expected ones, so dropped entries and changed order both show up. The second test asks
 * handlers from the same table directly, without the preprocessor. Small builders produce the JSON
 * entries, so each batch spells out only the fields that matter to it.
 */
#include "CoreLib/Timeline/TimelinePreprocessor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvia;

namespace {

// Takes the details by value so that a temporary built at the call can be moved into the entry
// instead of copied.
TimelineEntry entry(const std::string& id, const std::string& type, nlohmann::json details)
{
    return {{"id", id}, {"type", type}, {"details", std::move(details)}};
}

// Keeps the order of the batch, which lets a comparison of two id lists catch a misplaced entry as
// well as a missing one. An entry without an id yields an empty string rather than disappearing
// from the list.
std::vector<std::string> idsOf(const TimelineBatch& batch)
{
    std::vector<std::string> ids;
    for (const auto& item : batch)
        ids.push_back(item.value("id", ""));
    return ids;
}

const TimelineHandlerTable& table()
{
    // Built on the first call and kept until the program ends, so both tests share one table and
    // references taken from it stay valid.
    static const TimelineHandlerTable handlers = makeTimelineHandlerTable();
    return handlers;
}

struct Case {
    const char* name;
    TimelineBatch batch;
    // Ids in the exact order expected after processing; an empty list means the whole batch
    // cancels out.
    std::vector<std::string> kept;
};

// The filename derives from the document id, so "d1" gives "d1.txt". With the default collection,
// two calls for the same document agree in every field, and a case that needs differing
// collections must pass them.
nlohmann::json doc(const std::string& document, const std::string& collection = "c1")
{
    return {{"document-id", document}, {"collection", collection}, {"filename", document + ".txt"}};
}

TEST(TimelinePreprocessor, BatchesKeepWhatTheirHandlersNeed)
{
    // Ids number the entries by input position, so a kept list shows what moved. In the erased
    // collection case, 1 to 5 becomes 1, 4, 2, 3, 5: the collection's entry jumps ahead of 2, the
    // first deletion, while the rename before it stays first. In the move from c1 to c2, entries 1
    // (c2) and 2 (c1) go, but 3 stays because c3 is neither end of the move.
    const std::vector<Case> cases = {
        {"empty batch", {}, {}},
        {"one entry", {entry("1", "document-renamed", doc("d1"))}, {"1"}},
        {"added then removed from a collection",
         {entry("1", "document-added-to-collection", doc("d1")), entry("2", "document-removed-from-collection", doc("d1"))},
         {}},
        {"removed then added again",
         {entry("1", "document-removed-from-collection", doc("d1")), entry("2", "document-added-to-collection", doc("d1"))},
         {"1", "2"}},
        {"added then removed from a folder",
         {entry("1", "document-added-to-folder", {{"document-id", "d1"}, {"folder", "f1"}, {"collection", "c1"}}),
          entry("2", "document-removed-from-folder", {{"document-id", "d1"}, {"folder", "f1"}, {"collection", "c1"}})},
         {}},
        {"two renames: the later stays at its place",
         {entry("1", "document-renamed", doc("d1")), entry("2", "folder-created", {{"folder", "f1"}}),
          entry("3", "document-renamed", doc("d1"))},
         {"2", "3"}},
        {"new version then revert: the revert stays",
         {entry("1", "document-new-version-uploaded", doc("d1")), entry("2", "document-reverted", doc("d1"))},
         {"2"}},
        {"revert then new version: the new version stays",
         {entry("1", "document-reverted", doc("d1")), entry("2", "document-new-version-uploaded", doc("d1"))},
         {"2"}},
        {"added to folders of two collections: both stay",
         {entry("1", "document-added-to-folder", {{"document-id", "d1"}, {"folder", "f1"}, {"collection", "c1"}}),
          entry("2", "document-added-to-folder", {{"document-id", "d1"}, {"folder", "f1"}, {"collection", "c2"}})},
         {"1", "2"}},
        {"renamed then deleted", {entry("1", "document-renamed", doc("d1")), entry("2", "document-deleted", doc("d1"))}, {"2"}},
        {"deleted then renamed", {entry("1", "document-deleted", doc("d1")), entry("2", "document-renamed", doc("d1"))}, {"1"}},
        {"a folder deletion drops a later rename",
         {entry("1", "folder-deleted", {{"folder", "f1"}}), entry("2", "folder-renamed", {{"folder", "f1"}, {"folder-name", "x"}})},
         {"1"}},
        {"a version deletion keeps the document's other entries",
         {entry("1", "document-renamed", doc("d1")), entry("2", "document-version-deleted", doc("d1")),
          entry("3", "document-lock-added", doc("d1"))},
         {"1", "2", "3"}},
        {"restored after its last deletion: kept with the entries around it",
         {entry("1", "document-deleted", doc("d1")), entry("2", "document-restored-from-trash", doc("d1")),
          entry("3", "document-renamed", doc("d1"))},
         {"1", "2", "3"}},
        {"restored before a later deletion: only the deletions stay",
         {entry("1", "document-deleted", doc("d1")), entry("2", "document-restored-from-trash", doc("d1")),
          entry("3", "document-deleted", doc("d1"))},
         {"3"}},
        {"an addition to a collection covered by one to its folder",
         {entry("1", "document-added-to-collection", doc("d1")),
          entry("2", "document-added-to-folder", {{"document-id", "d1"}, {"folder", "f1"}, {"collection", "c1"}})},
         {"2"}},
        {"a move between collections drops their document additions and removals",
         {entry("1", "document-added-to-collection", doc("d1", "c2")), entry("2", "document-removed-from-collection", doc("d2", "c1")),
          entry("3", "document-added-to-collection", doc("d3", "c3")),
          entry("4", "folder-moved", {{"folder", "f1"}, {"collection", "c2"}, {"previous-collection", "c1"}})},
         {"3", "4"}},
        {"a move within a collection drops nothing",
         {entry("1", "document-added-to-collection", doc("d1", "c1")),
          entry("2", "folder-moved", {{"folder", "f1"}, {"collection", "c1"}, {"previous-collection", "c1"}})},
         {"1", "2"}},
        {"placeholder names of documents go, collections never",
         {entry("1", "document-added-to-folder", {{"document-id", "d1"}, {"folder", "f1"}, {"collection", "c1"}, {"filename", "a.txt.quorvia"}}),
          entry("2", "collection-created", {{"collection", "c9"}, {"name", "b.quorvia"}, {"filename", "b.quorvia"}})},
         {"2"}},
        {"an erased collection's own entry goes before the deletions of its content",
         {entry("1", "document-renamed", doc("d9")), entry("2", "document-deleted", doc("d1")),
          entry("3", "folder-deleted", {{"folder", "f1"}, {"collection", "c1"}}), entry("4", "collection-deleted", {{"collection", "c1"}}),
          entry("5", "document-deleted", doc("d2"))},
         {"1", "4", "2", "3", "5"}},
        {"unknown types and entries without details stay for the timeline to skip",
         {entry("1", "made-up", {{"folder", "f1"}}), TimelineEntry{{"id", "2"}, {"type", "folder-deleted"}},
          TimelineEntry{{"id", "3"}, {"type", "folder-deleted"}}},
         {"1", "2", "3"}},
    };
    // One instance serves all the cases, so a result that depended on an earlier batch would make
    // a later case fail.
    TimelinePreprocessor chain;
    // EXPECT_EQ lets the loop carry on after a mismatch, and the streamed name tells which case
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(idsOf(chain.process(c.batch, table())), c.kept) << c.name;
}

TEST(TimelinePreprocessor, ComparisonFollowsTheHandlerClass)
{
    const auto& folderMoved = table().at("folder-moved");
    const auto& renamed = table().at("document-renamed");
    // Id and folder are fixed, leaving the collection as the only difference between two moves.
    const auto moveTo = [](const char* collection) {
        return entry("x", "folder-moved", {{"folder", "f1"}, {"collection", collection}});
    };
    EXPECT_TRUE(folderMoved.compare(moveTo("c1"), moveTo("c1")));
    EXPECT_FALSE(folderMoved.compare(moveTo("c1"), moveTo("c2")));
    // Unlike a folder move, a rename compares equal across collections: c1 and c2 differ here, as
    // do the entry ids, yet both concern d1.
    EXPECT_TRUE(renamed.compare(entry("1", "document-renamed", doc("d1", "c1")), entry("2", "document-renamed", doc("d1", "c2"))));
    // The same document is not enough; the differing types make these entries unequal.
    EXPECT_FALSE(renamed.compare(entry("1", "document-renamed", doc("d1")), entry("2", "document-deleted", doc("d1"))));
    // Without the entity's key nothing is equal, not even to itself.
    const auto bare = TimelineEntry{{"id", "1"}, {"type", "document-renamed"}, {"details", nlohmann::json::object()}};
    EXPECT_FALSE(renamed.compare(bare, bare));
    // An exact count, so adding or removing a handler in the table means updating this number.
    EXPECT_EQ(table().size(), 32u);
    // The entity id comes from the details, here "u7", and not from the entry's own id "1".
    EXPECT_EQ(table().at("user-added-to-group").entityIDForEntry(entry("1", "user-added-to-group", {{"user", "u7"}})), "u7");
}

}  // namespace
