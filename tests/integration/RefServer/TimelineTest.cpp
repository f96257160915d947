/*
 * Checks what the timeline endpoint records for each kind of change and how its entries are
 * searched, scrolled and filtered. Changes are made either through the API with a token or through
 * server.control, which can also act for another user. The tests take the id of the newest entry
 * as a cursor, make their changes, then read what follows that cursor. In the long table test the
 * rows share one server and one map of ids, so later rows build on the state earlier ones left.
 */
#include "ServiceTest.h"

namespace quorvia::test {
namespace {

// The filter sent by newest() and entriesAfter(). An entry of a type missing here is invisible to
// both, so a new type must be listed before a row can expect it.
const Json kAllTypes = {
    "collection-created", "collection-renamed", "collection-deleted", "collection-shared", "collection-unshared",
    "collection-auditing-enabled", "collection-opted-in", "collection-opted-out", "collection-ownership-changed",
    "folder-created", "folder-renamed", "folder-moved", "folder-deleted", "folder-shared", "folder-unshared",
    "group-deleted", "user-added-to-group", "user-removed-from-group", "document-added-to-collection",
    "document-removed-from-collection", "document-added-to-folder", "document-moved-to-folder",
    "document-removed-from-folder", "document-new-version-uploaded", "document-version-deleted", "document-reverted",
    "document-renamed", "document-deleted", "document-restored-from-trash", "document-lock-added",
    "document-lock-removed", "document-ownership-changed"};

// c1 Projects: f1 Plans: d1 plan.txt (two versions);  c2 Archive;  group g1 with Bob.
class TimelineTest : public ServiceTest {
protected:
    // Replaces four keys of the first standard tenant and leaves its other keys alone. Both
    // folders start in c1 and c2 starts empty, which the table test relies on.
    Json seed() override {
        Json seed = RefServerFixture::standardSeed();
        Json& t1 = seed["tenants"][0];
        t1["groups"] = {{{"id", "g1"}, {"members", {"u9"}}}};
        t1["collections"] = {{{"id", "c1"}, {"name", "Projects"}, {"owner", "u1"}},
                             {{"id", "c2"}, {"name", "Archive"}, {"owner", "u1"}}};
        t1["folders"] = {{{"id", "f1"}, {"name", "Plans"}, {"collection", "c1"}},
                         {{"id", "f2"}, {"name", "Other"}, {"collection", "c1"}}};
        // Only the folder is given, yet d1 counts as a member of c1 through f1: the row that
        // removes it from both expects an entry for c1 too.
        t1["documents"] = {{{"id", "d1"}, {"filename", "plan.txt"}, {"owner", "u1"}, {"content", "one"}, {"folders", {"f1"}}}};
        return seed;
    }

    // Picks the action from the parameters: "search" only when there is an offset and no
    // previous-id, otherwise "scroll". So {"rows": 1, "offset": 0} searches, while {"rows": 100}
    // alone scrolls from the beginning. The whole reply is returned so that callers can check
    // error statuses as well.
    Reply timeline(const Json& params) {
        std::string action = params.contains("previous-id") || !params.contains("offset") ? "scroll" : "search";
        return api().postJson("timeline", {{"action", action}, {"params", params}}, token());
    }

    // Searches for one row at offset 0, which is the latest entry, and gives its id. An empty
    // timeline gives an empty string, which entriesAfter() takes as no cursor.
    std::string newest() {
        Json entries = timeline({{"types", kAllTypes}, {"rows", 1}, {"offset", 0}}).json()["entries"];
        return entries.empty() ? std::string() : entries[0]["id"].get<std::string>();
    }

    // Reads a single page of at most 100 entries, oldest first, starting just behind the cursor.
    // More entries than that need repeated calls with the last id of each page.
    Json entriesAfter(const std::string& cursor) {
        Json params = {{"types", kAllTypes}, {"rows", 100}};
        // The key is left out rather than sent empty, so the scroll starts at the very first
        // entry.
        if (!cursor.empty()) params["previous-id"] = cursor;
        return timeline(params).json()["entries"];
    }

    // Injects a change through the control channel, for things the test does not do through the
    // API. The body is taken by value because the tenant is added to it.
    Json event(Json body) {
        body["tenant"] = "t1";
        return server.control("POST", "event", body);
    }
};

// Each row: what happens, then the entries that must follow, in order, each with the
// details listed (further keys are allowed).
TEST_F(TimelineTest, MutationsProduceTheEntriesTheHandlersRead) {
    // Needed for the "deleted" row: by then the ownership row has given d1 to u9, so the deletion
    // is sent with this token instead of the default one.
    std::string bob = server.actAs("t1", "u9");
    struct Row {
        const char* name;
        std::function<void()> action;
        // The number of pairs is checked as well as their content, so an additional entry fails
        // the row just as a missing one does.
        std::vector<std::pair<std::string, Json>> expected;
        // Rows that go through post() or put() keep this default. Rows that use event() expect
        // "u9", including those whose event names no user.
        std::string creator = "u1";
    };
    // Filled while the rows run. The actions look names up when they are called, not when the
    // table is built, so ids["sub"] holds the server's id by then. Looking a name up before the
    // row that creates it would give an empty string.
    std::map<std::string, std::string> ids;  // what the rows created, by name
    // An ASSERT inside a lambda leaves only the lambda, so after a failed request the loop still
    // goes on to compare the entries of that row. The id is stored only when a name is passed, as
    // not every reply is expected to carry one.
    auto post = [&](const std::string& target, const Json& body, const std::string& name = {}) {
        Reply reply = api().postJson(target, body, token());
        ASSERT_LT(reply.status, 300) << target << ": " << reply.body;
        if (!name.empty()) ids[name] = reply.json()["id"];
    };
    // Stricter than post(): an update has to answer exactly 204, not just any status below 300.
    auto put = [&](const std::string& target, const Json& body) {
        ASSERT_EQ(api().putJson(target, body, token()).status, 204) << target;
    };
    // Works for folders and collections alike, since the target is the full path and the action
    // has the same name for both.
    auto add = [&](const std::string& target) {
        post(target, {{"action", "add-documents"}, {"params", {{"documents", {"d1"}}}}});
    };
    // The order is part of the test. d1 is already in c1 through f1, so filing it in "sub" gives
    // one entry, while filing it in "top" of c2 gives two, the collection first. Its later removal
    // from c1 and c2 keeps it out of the folder move and the final erase, which report only
    // bob.txt. Versions carry on too: the rename reports 2, the upload 3, and after 3 is deleted,
    // reverting to 1 reports 3 again under the old name plan.txt, which the following rows expect.
    std::vector<Row> rows = {
        {"create collection", [&] { post("collections", {{"name", "New"}}, "new"); },
         {{"collection-created", {{"name", "New"}}}}},
        {"rename collection", [&] { put("collection/c2", {{"name", "Old stuff"}}); },
         {{"collection-renamed", {{"collection", "c2"}, {"name", "Old stuff"}}}}},
        {"create folder at the top", [&] { post("folders", {{"name", "Top"}, {"collection", "c2"}, {"parent", "none"}}, "top"); },
         {{"folder-created", {{"parent", "none"}, {"collection", "c2"}, {"folder-name", "Top"}}}}},
        {"create folder in a folder", [&] { post("folders", {{"name", "Sub"}, {"parent", "f1"}}, "sub"); },
         {{"folder-created", {{"parent", "f1"}, {"collection", "c1"}, {"folder-name", "Sub"}}}}},
        {"rename folder", [&] { put("folder/f2", {{"name", "Others"}}); },
         {{"folder-renamed", {{"folder", "f2"}, {"folder-name", "Others"}, {"collection", "c1"}}}}},
        {"move folder within its collection", [&] { put("folder/f2", {{"parent", "f1"}, {"collection", "c1"}}); },
         {{"folder-moved", {{"folder", "f2"}, {"parent", "f1"}, {"collection", "c1"}, {"previous-collection", "c1"},
                            {"folder-name", "Others"}}}}},
        {"rename document", [&] { post("document/d1", {{"action", "rename"}, {"params", {{"filename", "b.txt"}}}}); },
         {{"document-renamed", {{"document-id", "d1"}, {"filename", "b.txt"}, {"version", 2}}}}},
        {"add to a folder of the same collection", [&] { add("folder/" + ids["sub"]); },
         {{"document-added-to-folder", {{"document-id", "d1"}, {"collection", "c1"}, {"filename", "b.txt"}}}}},
        {"add to a folder of another collection", [&] { add("folder/" + ids["top"]); },
         {{"document-added-to-collection", {{"document-id", "d1"}, {"collection", "c2"}, {"filename", "b.txt"}}},
          {"document-added-to-folder", {{"document-id", "d1"}, {"collection", "c2"}, {"filename", "b.txt"}}}}},
        {"add to a collection", [&] { add("collection/" + ids["new"]); },
         {{"document-added-to-collection", {{"document-id", "d1"}, {"filename", "b.txt"}}}}},
        {"remove from a folder and its collection",
         [&] { post("folder/f1", {{"action", "remove-documents"}, {"params", {{"documents", {"d1"}}, {"remove-from-collection", true}}}}); },
         {{"document-removed-from-folder", {{"document-id", "d1"}, {"folder", "f1"}, {"collection", "c1"}, {"filename", "b.txt"}}},
          {"document-removed-from-collection", {{"document-id", "d1"}, {"collection", "c1"}, {"filename", "b.txt"}}}}},
        {"unshare from a collection", [&] { post("collection/c2", {{"action", "remove-documents"}, {"params", {{"documents", {"d1"}}}}}); },
         {{"document-removed-from-collection", {{"document-id", "d1"}, {"collection", "c2"}, {"filename", "b.txt"}}}}},
        {"another user files a document", [&] {
             // The file goes into f1 as u9, so u9 is the expected creator. Its id is kept because
             // a later row moves this document between folders.
             ids["bob"] = server.control("POST", "documents",
                                         {{"tenant", "t1"}, {"user", "u9"}, {"filename", "bob.txt"}, {"folder", "f1"}})["id"];
         },
         {{"document-added-to-collection", {{"collection", "c1"}, {"filename", "bob.txt"}}},
          {"document-added-to-folder", {{"folder", "f1"}, {"collection", "c1"}, {"filename", "bob.txt"}}}},
         "u9"},
        {"move a folder with a document to another collection", [&] { put("folder/f1", {{"parent", "none"}, {"collection", "c2"}}); },
         {{"folder-moved", {{"folder", "f1"}, {"parent", "none"}, {"collection", "c2"}, {"previous-collection", "c1"},
                            {"folder-name", "Plans"}}},
          {"document-removed-from-collection", {{"collection", "c1"}, {"filename", "bob.txt"}}},
          {"document-added-to-collection", {{"collection", "c2"}, {"filename", "bob.txt"}}}}},
        {"lock", [&] { event({{"type", "document-lock-added"}, {"user", "u9"}, {"document-id", "d1"}, {"lock", "create-new-version"}}); },
         {{"document-lock-added", {{"document-id", "d1"}, {"lock", "create-new-version"}, {"filename", "b.txt"}}}},
         "u9"},
        {"unlock", [&] { event({{"type", "document-lock-removed"}, {"user", "u9"}, {"document-id", "d1"}, {"lock", "create-new-version"}}); },
         {{"document-lock-removed", {{"document-id", "d1"}, {"lock", "create-new-version"}}}}, "u9"},
        {"new version elsewhere", [&] { event({{"type", "document-new-version-uploaded"}, {"document-id", "d1"}, {"content", "three"}}); },
         {{"document-new-version-uploaded", {{"document-id", "d1"}, {"version", 3}, {"filename", "b.txt"}}}}, "u9"},
        {"version deleted", [&] { event({{"type", "document-version-deleted"}, {"document-id", "d1"}, {"version", 3}}); },
         {{"document-version-deleted", {{"document-id", "d1"}, {"version", 3}, {"filename", "b.txt"}}}}, "u9"},
        {"reverted", [&] { event({{"type", "document-reverted"}, {"document-id", "d1"}, {"version", 1}}); },
         {{"document-reverted", {{"document-id", "d1"}, {"version", 3}, {"filename", "plan.txt"}}}}, "u9"},
        {"ownership", [&] { event({{"type", "document-ownership-changed"}, {"document-id", "d1"}, {"owner", "u9"}}); },
         {{"document-ownership-changed", {{"document-id", "d1"}, {"filename", "plan.txt"}}}}, "u9"},
        {"deleted", [&] { ASSERT_EQ(api().del("document/d1", bob).status, 204); },
         {{"document-deleted", {{"document-id", "d1"}, {"filename", "plan.txt"}}}}, "u9"},
        {"restored", [&] { event({{"type", "document-restored-from-trash"}, {"document-id", "d1"}}); },
         {{"document-restored-from-trash", {{"document-id", "d1"}, {"filename", "plan.txt"}}}}, "u9"},
        {"moved between folders", [&] {
             // The event names no collection, yet c2 is expected: f2 was put below f1, and f1 then
             // moved from c1 to c2 and took it along. For the same reason the last row expects
             // four folder-deleted entries, as "top", f1, "sub" and f2 are all in c2 by then.
             event({{"type", "document-moved-to-folder"}, {"document-id", ids["bob"]}, {"source-folder", "f1"}, {"target-folder", "f2"}});
         },
         {{"document-moved-to-folder", {{"source-folder", "f1"}, {"target-folder", "f2"}, {"collection", "c2"}, {"filename", "bob.txt"}}}},
         "u9"},
        {"collection shared", [&] { event({{"type", "collection-shared"}, {"collection", "c2"}, {"users", {"u1"}}}); },
         {{"collection-shared", {{"collection", "c2"}}}}, "u9"},
        {"collection unshared", [&] { event({{"type", "collection-unshared"}, {"collection", "c2"}, {"unshared-user", "u1"}}); },
         {{"collection-unshared", {{"collection", "c2"}, {"user", "u1"}}}}, "u9"},
        {"collection owner", [&] { event({{"type", "collection-ownership-changed"}, {"collection", "c2"}, {"owner", "u9"}}); },
         {{"collection-ownership-changed", {{"collection", "c2"}}}}, "u9"},
        {"auditing", [&] { event({{"type", "collection-auditing-enabled"}, {"collection", "c2"}}); },
         {{"collection-auditing-enabled", {{"collection", "c2"}}}}, "u9"},
        {"opt out", [&] { event({{"type", "collection-opted-out"}, {"collection", "c2"}}); },
         {{"collection-opted-out", {{"collection", "c2"}}}}, "u9"},
        {"opt in", [&] { event({{"type", "collection-opted-in"}, {"collection", "c2"}}); },
         {{"collection-opted-in", {{"collection", "c2"}}}}, "u9"},
        {"folder shared", [&] { event({{"type", "folder-shared"}, {"folder", "f2"}, {"users", {"u1"}}}); },
         {{"folder-shared", {{"folder", "f2"}}}}, "u9"},
        {"folder unshared", [&] { event({{"type", "folder-unshared"}, {"folder", "f2"}, {"unshared-user", "u1"}}); },
         {{"folder-unshared", {{"folder", "f2"}, {"user", "u1"}}}}, "u9"},
        {"user added to group", [&] { event({{"type", "user-added-to-group"}, {"group", "g1"}, {"member", "u1"}}); },
         {{"user-added-to-group", {{"user", "u1"}, {"group", "g1"}}}}, "u9"},
        {"user removed from group", [&] { event({{"type", "user-removed-from-group"}, {"group", "g1"}, {"member", "u1"}}); },
         {{"user-removed-from-group", {{"user", "u1"}}}}, "u9"},
        {"group deleted", [&] { event({{"type", "group-deleted"}, {"group", "g1"}}); }, {{"group-deleted", {{"group", "g1"}}}}, "u9"},
        {"erase a collection", [&] { post("collection/c2", {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}}); },
         {{"document-deleted", {{"filename", "bob.txt"}}},
          {"folder-deleted", {{"collection", "c2"}}},
          {"folder-deleted", {{"collection", "c2"}}},
          {"folder-deleted", {{"collection", "c2"}}},
          {"folder-deleted", {{"collection", "c2"}}},
          {"collection-deleted", {{"collection", "c2"}}}}},
    };
    // The cursor has to be read before the action, so that the entries behind it are those of this
    // row alone.
    for (const auto& row : rows) {
        std::string cursor = newest();
        row.action();
        Json entries = entriesAfter(cursor);
        // Stops the whole test on a mismatch. The indexing below needs equal sizes, and later rows
        // would start from a wrong state anyway.
        ASSERT_EQ(entries.size(), row.expected.size()) << row.name << ": " << entries.dump();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& [type, details] = row.expected[i];
            EXPECT_EQ(entries[i]["type"], type) << row.name;
            EXPECT_EQ(entries[i]["creator"], row.creator) << row.name;
            for (const auto& [key, value] : details.items()) {
                // Looking up an absent key in this non-const JSON value adds a null, so a missing
                // detail shows up as a failed comparison and not as an exception.
                EXPECT_EQ(entries[i]["details"][key], value) << row.name << ": " << key;
            }
            // True when the type begins with "document-". This also covers rows that do not list
            // the filename among their details, such as "unlock".
            if (type.rfind("document-", 0) == 0) {
                EXPECT_TRUE(entries[i]["details"].contains("filename")) << row.name;
            }
        }
    }
}

// Uses "B" as the dividing point: the search must return it as the newest, and a scroll from it
// must leave it out and start with "C".
TEST_F(TimelineTest, SearchGivesTheNewestThenScrollFollows) {
    EXPECT_EQ(entriesAfter("").size(), 0u) << "the seed has no history";
    EXPECT_EQ(newest(), "");
    api().postJson("collections", {{"name", "A"}}, token());
    api().postJson("collections", {{"name", "B"}}, token());
    std::string cursor = newest();
    Json all = entriesAfter("");
    ASSERT_EQ(all.size(), 2u) << "without a cursor, from the beginning";
    // Scrolling lists the oldest first, so the entry the search found comes last here.
    EXPECT_EQ(all[1]["id"], cursor);
    EXPECT_EQ(all[1]["details"]["name"], "B");

    api().postJson("collections", {{"name", "C"}}, token());
    api().putJson("collection/c1", {{"name", "Renamed"}}, token());
    Json after = entriesAfter(cursor);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0]["details"]["name"], "C");
    // Ids are compared as strings, so their text form has to grow with time for a cursor to work.
    EXPECT_LT(after[0]["id"].get<std::string>(), after[1]["id"].get<std::string>());

    // Only the listed types.
    Json renames = timeline({{"types", {"collection-renamed"}}, {"rows", 100}, {"previous-id", cursor}}).json()["entries"];
    // The creation of "C" is also behind the cursor, but its type was not asked for.
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0]["type"], "collection-renamed");

    // Four malformed requests that must each answer 400: an unknown action, absent params, a
    // cursor that is no id, and a page size of zero. The first two bypass timeline(), which would
    // otherwise choose a valid action and send params.
    EXPECT_EQ(api().postJson("timeline", {{"action", "rewind"}, {"params", Json::object()}}, token()).status, 400);
    EXPECT_EQ(api().postJson("timeline", {{"action", "scroll"}}, token()).status, 400);
    EXPECT_EQ(timeline({{"types", kAllTypes}, {"rows", 100}, {"previous-id", "not-an-id"}}).status, 400);
    EXPECT_EQ(timeline({{"types", kAllTypes}, {"rows", 0}}).status, 400);
}

// Each creation leaves one entry, so 250 of them need three pages of at most 100.
TEST_F(TimelineTest, ScrollPagesOverMoreThanOneHundredEntries) {
    for (int i = 0; i < 250; ++i) ASSERT_EQ(api().postJson("collections", {{"name", "C" + std::to_string(i)}}, token()).status, 201);
    std::vector<std::string> seen;
    std::string cursor;
    std::vector<std::size_t> pages;
    for (;;) {
        Json page = entriesAfter(cursor);
        pages.push_back(page.size());
        for (const auto& entry : page) seen.push_back(entry["id"]);
        // A short page marks the end. Were the total a multiple of 100, one further, empty page
        // would end the loop, and the break comes before back() could be called on it.
        if (page.size() < 100) break;
        cursor = page.back()["id"];
    }
    EXPECT_EQ(pages, (std::vector<std::size_t>{100, 100, 50}));
    ASSERT_EQ(seen.size(), 250u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Sorting alone would let equal neighbours pass. The set shows that no entry is repeated where
    // one page ends and the next begins.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 250u);
}

// Entries put in through the control channel must come back unchanged, even when their details are
// not an object, their type is unknown or they repeat an earlier entry.
TEST_F(TimelineTest, RawEntriesAreServedAsGiven) {
    std::string cursor = newest();
    for (const Json& entry : {Json{{"type", "document-renamed"}, {"details", "not an object"}},
                              Json{{"type", "something-new"}, {"details", {{"x", 1}}}},
                              Json{{"type", "collection-created"}, {"details", {{"collection", "c1"}, {"name", "Projects"}}}},
                              Json{{"type", "collection-created"}, {"details", {{"collection", "c1"}, {"name", "Projects"}}}}}) {
        server.control("POST", "timeline", {{"tenant", "t1"}, {"entry", entry}});
    }
    // No "types" are sent here, so nothing is filtered and all four entries come back.
    Json all = timeline({{"rows", 100}, {"previous-id", cursor}}).json()["entries"];
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["details"], "not an object");
    EXPECT_EQ(all[2]["details"], all[3]["details"]);
    // Two entries with the same content remain separate, each under its own id.
    EXPECT_NE(all[2]["id"], all[3]["id"]);
    EXPECT_EQ(entriesAfter(cursor).size(), 3u) << "unknown types are filtered out by \"types\"";
}

}  // namespace
}  // namespace quorvia::test
