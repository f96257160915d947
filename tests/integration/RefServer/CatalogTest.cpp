/*
 * Checks the reference server's catalogue over HTTP: tenant settings, collections, folders,
 * documents and links, with the status codes and JSON bodies a client depends on. The seed builds
 * one small tenant whose dates, owners and placements are chosen so that the expected lists follow
 * from them. Most tests act with Ann's token, and where Bob is needed he comes in through control
 * calls or a token of his own. Refusals are mostly gathered in tables of rows, run in a loop that
 * names the failing row.
 */
#include <regex>

#include "ServiceTest.h"

namespace quorvia::test {
namespace {

// Ann (u1) and her colleague Bob (u9) in one tenant:
//   c1 Projects (Ann)      f1 Plans / f2 2024: d1 plan.txt (Ann)   top level: d2 root.txt (Bob), d3
//   c2 Shared (Bob, shared with Ann)   f3 Team (shared folder): d3 shared.txt (Ann)
//   c3 Smart (a saved search)
class CatalogTest : public ServiceTest {
protected:
    // Extends the first tenant of the standard seed. The expected values in the tests are derived
    // from this data, so a changed date, owner or text here shifts results further down.
    Json seed() override {
        Json seed = RefServerFixture::standardSeed();
        Json& t1 = seed["tenants"][0];
        t1["settings"] = {{"archiving", {{"enabled", true}}}, {"unarchiving", {{"enabled", true}, {"value", {{"roles", {"admin"}}}}}}};
        // Only c2 has users and only c3 has filter-params, so that the reads can check both the
        // presence and the absence of these keys.
        t1["collections"] = {
            {{"id", "c1"}, {"name", "Projects"}, {"owner", "u1"}},
            {{"id", "c2"}, {"name", "Shared"}, {"owner", "u9"}, {"users", {"u1"}}, {"need-to-opt-in", true}},
            {{"id", "c3"}, {"name", "Smart"}, {"owner", "u1"}, {"filter-params", {{"query", "x"}}}},
        };
        // f2 names no collection and takes c1 from its parent f1. A top-level folder may say
        // "none" as its parent, like f1, or leave it out, like f3.
        t1["folders"] = {
            {{"id", "f1"}, {"name", "Plans"}, {"collection", "c1"}, {"parent", "none"}},
            {{"id", "f2"}, {"name", "2024"}, {"parent", "f1"}},
            {{"id", "f3"}, {"name", "Team"}, {"collection", "c2"}, {"users", {"u1"}}},
        };
        // The version dates lie one day apart, which makes newest first d3, d2, d1. d1 names only
        // its folder and belongs to c1 through it, while d3 is in c1 directly and in c2 through
        // f3.
        t1["documents"] = {
            {{"id", "d1"}, {"filename", "plan.txt"}, {"owner", "u1"}, {"content", "version one"}, {"folders", {"f2"}},
             {"version-date", "2024-01-01T00:00:00.000+0000"}, {"representations", {{"jpg", "no"}, {"png", "no"}}}},
            {{"id", "d2"}, {"filename", "root.txt"}, {"owner", "u9"}, {"collections", {"c1"}},
             {"version-date", "2024-01-02T00:00:00.000+0000"}},
            {{"id", "d3"}, {"filename", "shared.txt"}, {"owner", "u1"}, {"collections", {"c1"}}, {"folders", {"f3"}},
             {"version-date", "2024-01-03T00:00:00.000+0000"}},
        };
        // This link is what d1 shows in its own "link" field.
        t1["links"] = {{{"id", "l1"}, {"document-id", "d1"}, {"access-control", {{"view-only", true}, {"max-downloads", 5}}}}};
        return seed;
    }

    // Keeps the order of the answer, so comparing with a list checks the sorting as well as the
    // content.
    static std::vector<std::string> ids(const Json& list) {
        std::vector<std::string> found;
        for (const auto& item : list) found.push_back(item["id"]);
        return found;
    }

    // Error bodies must carry a "data" object even when no explanation is given to compare. The
    // ASSERT leaves only this helper, so the calling test goes on.
    static void expectExplanation(const Reply& reply, int status, const std::string& explanation = {}) {
        EXPECT_EQ(reply.status, status) << reply.body;
        Json body = reply.json();
        ASSERT_TRUE(body.contains("data")) << reply.body;
        if (!explanation.empty()) {
            EXPECT_EQ(body["data"]["explanation"], explanation);
        }
    }
};

// The collection and folder lists are sent as "fields", the document list as "includes". The hash
// is left out of the document list on purpose of the test that expects it only when asked for.
const std::string kCollectionData = "id,name,owner,users,groups,link,filter-params,auditing,need-to-opt-in,has-folders,archived-date";
const std::string kFolderData = "id,name,has-subfolders,users,groups,parent,collection,path,link";
const std::string kDocumentData =
    "id,filename,size,version,version-date,upload-date,collections,folders,locks,locked-by,representations,link,owner,archived-date";

// Ann's token is for t1, so the settings of t2 are refused with 403. The probe asks for ids alone
// and must get objects with no other key.
TEST_F(CatalogTest, TenantSettingsAndValidityProbe) {
    Reply settings = api().get("tenant/t1/settings", token());
    EXPECT_EQ(settings.status, 200);
    EXPECT_EQ(settings.json()["unarchiving"]["value"]["roles"], Json({"admin"}));
    EXPECT_EQ(api().get("tenant/t2/settings", token()).status, 403);

    Reply probe = api().getWith("collections", {{"fields", "id"}}, token());
    ASSERT_EQ(probe.status, 200);
    EXPECT_EQ(probe.json()["collections"][0], Json({{"id", "c1"}}));
    EXPECT_NE(probe.contentType.find("application/json"), std::string::npos);
}

TEST_F(CatalogTest, CollectionReads) {
    Json list = api().getWith("collections", {{"fields", kCollectionData}}, token()).json()["collections"];
    ASSERT_EQ(ids(list), (std::vector<std::string>{"c1", "c2", "c3"}));
    // Unshared collections carry neither "users" nor "groups": their presence means shared.
    EXPECT_FALSE(list[0].contains("users") || list[0].contains("groups"));
    // The users come wrapped in an object under "visible", not as a plain list.
    EXPECT_EQ(list[1]["users"], Json({{"visible", {"u1"}}}));
    EXPECT_EQ(list[0]["owner"], "u1");
    EXPECT_EQ(list[0]["has-folders"], true);
    // c3 holds no folders in the seed, while c1 has f1 and f2.
    EXPECT_EQ(list[2]["has-folders"], false);
    EXPECT_EQ(list[1]["need-to-opt-in"], true);
    EXPECT_TRUE(list[2].contains("filter-params"));
    // The seed says nothing about auditing, so this is the default, and it is present rather than
    // left out.
    EXPECT_EQ(list[0]["auditing"], false);

    Reply one = api().getWith("collection/c2", {{"fields", kCollectionData}}, token());
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.json()["name"], "Shared");
    // f1 exists, but as a folder: ids are looked up by kind.
    expectExplanation(api().getWith("collection/f1", {{"fields", kCollectionData}}, token()), 404);
    // The entity read before a link read.
    EXPECT_EQ(api().getWith("collection/c1", {{"fields", "id,link,owner"}}, token()).json(),
              Json({{"id", "c1"}, {"owner", "u1"}}));
}

TEST_F(CatalogTest, CollectionChanges) {
    // The id is made by the server, so the rest of the test works with the one from the answer.
    Reply created = api().postJson("collections", {{"name", "New"}}, token());
    ASSERT_EQ(created.status, 201);
    std::string id = created.json()["id"];
    EXPECT_EQ(api().putJson("collection/" + id, {{"name", "Renamed"}}, token()).status, 204);
    EXPECT_EQ(api().get("collection/" + id, token()).json()["name"], "Renamed");

    struct Row {
        const char* name;
        std::string method, target;
        Json body;
        int status;
    };
    // Bodies that lack something needed give 400, ids that do not exist give 404. Erase has no
    // default for its only-owned-documents flag, so that leaving it out cannot delete anything.
    // Renaming with an unknown key counts as renaming without a name.
    std::vector<Row> rows = {
        {"create without name", "POST", "collections", Json::object(), 400},
        {"create with empty name", "POST", "collections", {{"name", ""}}, 400},
        {"rename unknown", "PUT", "collection/nope", {{"name", "x"}}, 404},
        {"rename without name", "PUT", "collection/c1", {{"title", "x"}}, 400},
        {"unknown action", "POST", "collection/c1", {{"action", "explode"}, {"params", Json::object()}}, 400},
        {"erase without flag", "POST", "collection/c1", {{"action", "erase"}, {"params", Json::object()}}, 400},
        {"add unknown document", "POST", "collection/c1", {{"action", "add-documents"}, {"params", {{"documents", {"nope"}}}}}, 404},
        {"add to unknown collection", "POST", "collection/nope", {{"action", "add-documents"}, {"params", {{"documents", {"d1"}}}}}, 404},
    };
    // Any method other than PUT is sent as POST, so a row with a third method would need a new
    // branch here.
    for (const auto& row : rows) {
        Reply reply = row.method == "PUT" ? api().putJson(row.target, row.body, token())
                                          : api().postJson(row.target, row.body, token());
        EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
    }
    // A body that is not JSON.
    httplib::Client raw("127.0.0.1", server.port());
    // The api() helpers take a JSON value and could not send broken text, hence the plain client
    // with its own Authorization header.
    auto broken = raw.Post("/api/collections", {{"Authorization", "Bearer " + token()}}, "{not json", "application/json");
    // The result is empty when the connection fails, and the next line dereferences it.
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 400);
}

TEST_F(CatalogTest, FolderReads) {
    std::string children = "id,name,users,groups,collection,parent,has-subfolders,link";
    struct Row {
        const char* name;
        std::map<std::string, std::string> query;
        std::vector<std::string> expected;
    };
    // Only direct children are listed: c1 gives f1 without the nested f2. When asked by ids, an
    // unknown id is skipped instead of failing the request, and f2 comes before f1, so the answer
    // does not follow the order of the request.
    std::vector<Row> rows = {
        {"top-most shared", {{"fields", children}, {"only-shared-folders", "true"}, {"only-top-most", "true"}}, {"f3"}},
        {"collection children", {{"fields", children}, {"collection", "c1"}, {"parent", "none"}}, {"f1"}},
        {"folder children", {{"fields", children}, {"parent", "f1"}}, {"f2"}},
        {"ancestors", {{"ids", "f1,f2,unknown"}}, {"f2", "f1"}},
    };
    for (const auto& row : rows) {
        Reply reply = api().getWith("folders", row.query, token());
        EXPECT_EQ(reply.status, 200) << row.name;
        EXPECT_EQ(ids(reply.json()["folders"]), row.expected) << row.name;
    }

    // The collection is worked out through f1, since f2 has none of its own in the seed. The path
    // holds the ancestors without the folder itself: f1 for f2, and an empty list for f1.
    Json f2 = api().getWith("folder/f2", {{"fields", kFolderData}}, token()).json();
    EXPECT_EQ(f2["parent"], "f1");
    EXPECT_EQ(f2["collection"], "c1");
    EXPECT_EQ(f2["path"], Json({"f1"}));
    EXPECT_EQ(f2["has-subfolders"], false);
    // Unlike an unshared collection, an unshared folder does carry "users", with an empty list.
    EXPECT_EQ(f2["users"], Json({{"visible", Json::array()}}));
    Json f1 = api().getWith("folder/f1", {{"fields", kFolderData}}, token()).json();
    EXPECT_EQ(f1["parent"], "none");
    EXPECT_EQ(f1["path"], Json::array());
    EXPECT_EQ(f1["has-subfolders"], true);
    EXPECT_EQ(api().getWith("folder/f3", {{"fields", kFolderData}}, token()).json()["users"], Json({{"visible", {"u1"}}}));
    // A link that does not exist is left out of the answer, not sent as null.
    EXPECT_EQ(api().getWith("folder/f1", {{"fields", "id,link"}}, token()).json(), Json({{"id", "f1"}}));

    expectExplanation(api().getWith("folder/nope", {{"fields", kFolderData}}, token()), 404);
    // A parent or collection that does not exist is an error, not an empty list.
    EXPECT_EQ(api().getWith("folders", {{"parent", "nope"}}, token()).status, 404);
    EXPECT_EQ(api().getWith("folders", {{"collection", "nope"}, {"parent", "none"}}, token()).status, 404);
    // Neither ids, a parent, a collection nor the shared filter says what to list.
    EXPECT_EQ(api().getWith("folders", {{"fields", "id"}}, token()).status, 400);
}

TEST_F(CatalogTest, FolderChanges) {
    // A parent folder is enough to place a new folder; at the top level the collection has to be
    // named too.
    Reply inFolder = api().postJson("folders", {{"name", "Q1"}, {"parent", "f2"}}, token());
    ASSERT_EQ(inFolder.status, 201);
    Reply atTop = api().postJson("folders", {{"name", "Top"}, {"collection", "c1"}, {"parent", "none"}}, token());
    ASSERT_EQ(atTop.status, 201);
    std::string q1 = inFolder.json()["id"], top = atTop.json()["id"];
    // Found two levels up: Q1 lies in f2, f2 in f1, and f1 in c1.
    EXPECT_EQ(api().get("folder/" + q1, token()).json()["collection"], "c1");

    // A same-name sibling: the exact explanation the client waits on; never 401.
    expectExplanation(api().postJson("folders", {{"name", "Q1"}, {"parent", "f2"}}, token()), 409,
                      "A folder with the same name already exists");
    // Renaming is checked like creating: Top lies at the top level of c1, where f1 is already
    // called Plans.
    expectExplanation(api().putJson("folder/" + top, {{"name", "Plans"}}, token()), 409,
                      "A folder with the same name already exists");

    EXPECT_EQ(api().putJson("folder/" + q1, {{"name", "Quarter 1"}}, token()).status, 204);
    // From here Q1 lies under Top, so its path shrinks from f1 and f2 to Top alone.
    EXPECT_EQ(api().putJson("folder/" + q1, {{"parent", top}, {"collection", "c1"}}, token()).status, 204);
    EXPECT_EQ(api().get("folder/" + q1, token()).json()["path"], Json({top}));
    // Only Top is moved. Q1 is not mentioned in the request, yet the next read must show it in c2.
    EXPECT_EQ(api().putJson("folder/" + top, {{"parent", "none"}, {"collection", "c2"}}, token()).status, 204);
    Json moved = api().get("folder/" + q1, token()).json();
    EXPECT_EQ(moved["collection"], "c2") << "the subtree follows its folder";

    struct Row {
        const char* name;
        std::string method, target;
        Json body;
        int status;
    };
    // The top level is written as the text "none"; a JSON null is refused. f2 is a child of f1, so
    // moving f1 into it would close a circle. A body with no known key is refused instead of being
    // accepted without effect.
    std::vector<Row> rows = {
        {"null parent", "POST", "folders", {{"name", "X"}, {"parent", nullptr}}, 400},
        {"unknown parent", "POST", "folders", {{"name", "X"}, {"parent", "nope"}}, 404},
        {"unknown collection", "POST", "folders", {{"name", "X"}, {"collection", "nope"}, {"parent", "none"}}, 404},
        {"top level without collection", "POST", "folders", {{"name", "X"}, {"parent", "none"}}, 400},
        {"move unknown", "PUT", "folder/nope", {{"parent", "f1"}}, 404},
        {"move into itself", "PUT", "folder/f1", {{"parent", "f2"}}, 400},
        {"nothing to change", "PUT", "folder/f1", {{"colour", "red"}}, 400},
    };
    for (const auto& row : rows) {
        Reply reply = row.method == "PUT" ? api().putJson(row.target, row.body, token())
                                          : api().postJson(row.target, row.body, token());
        EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
    }
}

TEST_F(CatalogTest, DocumentReads) {
    Reply read = api().getWith("document/d1", {{"includes", kDocumentData}}, token());
    ASSERT_EQ(read.status, 200);
    Json d1 = read.json();
    EXPECT_EQ(d1["filename"], "plan.txt");
    // The length of the seeded text "version one".
    EXPECT_EQ(d1["size"], 11);
    EXPECT_EQ(d1["version"], 1);
    EXPECT_EQ(d1["version-date"], "2024-01-01T00:00:00.000+0000");
    // The seed gives no upload date, so only its form can be checked: milliseconds, and +0000 as
    // the zone.
    EXPECT_TRUE(std::regex_match(d1["upload-date"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+0000)")));
    // d1 is listed in c1 only because its folder f2 lies there through f1.
    EXPECT_EQ(d1["collections"], Json({{"visible", {"c1"}}}));
    EXPECT_EQ(d1["folders"], Json({"f2"}));
    EXPECT_EQ(d1["locks"], Json::array());
    EXPECT_EQ(d1["representations"], Json({{"jpg", "no"}, {"png", "no"}}));
    EXPECT_EQ(d1["link"], "l1");
    EXPECT_EQ(d1["owner"], "u1");
    EXPECT_FALSE(d1.contains("hash")) << "only on request";
    // Belongs to the seeded content, so it changes together with that text, as the size does.
    EXPECT_EQ(api().getWith("document/d1", {{"includes", kDocumentData + ",hash"}}, token()).json()["hash"],
              "5f432711af7ffa8942d5588e21259022");
    EXPECT_EQ(api().getWith("document/d1", {{"includes", "id,link,owner"}}, token()).json(),
              Json({{"id", "d1"}, {"link", "l1"}, {"owner", "u1"}}));
    // d3 counts in both collections: in c1 by its own entry, in c2 through folder f3.
    EXPECT_EQ(api().getWith("document/d3", {{"includes", "collections,folders"}}, token()).json()["collections"],
              Json({{"visible", {"c1", "c2"}}}));
    expectExplanation(api().getWith("document/nope", {{"includes", kDocumentData}}, token()), 404);
}

TEST_F(CatalogTest, DocumentListingsAndSearches) {
    // Takes the query by value and sets the includes, offset and rows itself, so a caller's own
    // values for these would be overwritten.
    auto listing = [&](std::map<std::string, std::string> query) {
        query["includes"] = kDocumentData;
        query["offset"] = "0";
        query["rows"] = "100";
        return api().getWith("documents", query, token());
    };
    EXPECT_EQ(ids(listing({{"folder", "f2"}}).json()["documents"]), (std::vector<std::string>{"d1"}));
    // A collection's top level only: d1 lies in a folder of c1.
    EXPECT_EQ(ids(listing({{"folder", "none"}, {"collection", "c1"}}).json()["documents"]),
              (std::vector<std::string>{"d3", "d2"}));
    // Of the two top-level documents d3 is a day too late, and d2 lies exactly on the given time
    // and stays.
    EXPECT_EQ(ids(listing({{"folder", "none"}, {"collection", "c1"}, {"last-change-to", "2024-01-02T00:00:00.000+0000"}})
                      .json()["documents"]),
              (std::vector<std::string>{"d2"}))
        << "the boundary is inclusive";
    EXPECT_EQ(listing({{"folder", "nope"}}).status, 404);
    // A date that cannot be read is refused instead of being ignored, which would return more
    // documents than asked for.
    EXPECT_EQ(listing({{"folder", "f2"}, {"last-change-to", "yesterday"}}).status, 400);
    // Sent without the helper above, which would put 100 in place of this row count. Too many rows
    // are refused, not cut down.
    EXPECT_EQ(api().getWith("documents", {{"folder", "f2"}, {"rows", "100000"}}, token()).status, 400);

    // Sorts by version date, newest first, so the expected lists run from d3 down to d1. Only the
    // filter differs between calls.
    auto search = [&](const Json& filter) {
        Json body = {{"action", "search"},
                     {"params",
                      {{"filter", filter},
                       {"sort", {{"field", "version-date"}, {"order", "desc"}}},
                       {"offset", 0},
                       {"rows", 100},
                       {"fields", {{"includes", {"id", "filename", "version-date"}}}}}}};
        return api().postJson("documents", body, token());
    };
    struct Row {
        const char* name;
        Json filter;
        std::vector<std::string> expected;
    };
    // A collection filter reaches into folders, so c1 includes d1, which the top-level listing
    // above leaves out. f1 holds no document itself: without deep the result is empty, with deep
    // it finds d1 in f2. Several filters must all hold, and the upper date is inclusive here too.
    std::vector<Row> rows = {
        {"whole collection", {{"collections", {"c1"}}}, {"d3", "d2", "d1"}},
        {"folder, not deep", {{"folders", {{"ids", {"f1"}}, {"deep", false}}}}, {}},
        {"folder subtree", {{"folders", {{"ids", {"f1"}}, {"deep", true}}}}, {"d1"}},
        {"intersection", {{"collections", {"c2"}}, {"folders", {{"ids", {"f3"}}, {"deep", true}}}}, {"d3"}},
        {"boundary", {{"collections", {"c1"}}, {"last-change", {{"to", "2024-01-02T00:00:00.000+0000"}}}}, {"d2", "d1"}},
        {"no filter: the tenant", Json::object(), {"d3", "d2", "d1"}},
    };
    for (const auto& row : rows) {
        Reply reply = search(row.filter);
        EXPECT_EQ(reply.status, 200) << row.name;
        EXPECT_EQ(ids(reply.json()["documents"]), row.expected) << row.name;
    }
    EXPECT_EQ(search({{"collections", {"nope"}}}).status, 404);
    EXPECT_EQ(api().postJson("documents", {{"action", "find"}, {"params", Json::object()}}, token()).status, 400);
    // Leaves out filter, offset, rows and fields, which are therefore optional. By name the order
    // is plan.txt, root.txt, shared.txt.
    Json ascending = {{"action", "search"}, {"params", {{"sort", {{"field", "filename"}, {"order", "asc"}}}}}};
    EXPECT_EQ(ids(api().postJson("documents", ascending, token()).json()["documents"]),
              (std::vector<std::string>{"d1", "d2", "d3"}));
}

TEST_F(CatalogTest, DocumentRenameAndDelete) {
    // A rename counts as a new version: the seeded document is at 1, and the answer holds just the
    // new number 2.
    Reply renamed = api().postJson("document/d1", {{"action", "rename"}, {"params", {{"filename", "New.txt"}}}}, token());
    ASSERT_EQ(renamed.status, 200);
    EXPECT_EQ(renamed.json(), Json({{"version", 2}}));
    Json d1 = api().get("document/d1", token()).json();
    EXPECT_EQ(d1["filename"], "New.txt");
    EXPECT_EQ(d1["version"], 2);
    EXPECT_EQ(api().postJson("document/d1", {{"action", "rename"}, {"params", {{"filename", ""}}}}, token()).status, 400);
    EXPECT_EQ(api().postJson("document/nope", {{"action", "rename"}, {"params", {{"filename", "x"}}}}, token()).status, 404);

    // Bob holds a lock on d3: Ann's delete is refused in the answer, not by the status.
    std::string bob = server.actAs("t1", "u9");
    // The lock is set by a control call because it has to belong to Bob, not to the user whose
    // token the test works with.
    server.control("POST", "event", {{"tenant", "t1"}, {"user", "u9"}, {"type", "document-lock-added"},
                                     {"document-id", "d3"}, {"lock", "create-new-version"}});
    // The status is 200, so a client has to read failed-documents to notice that nothing was
    // deleted. A delete that worked answers 204.
    Reply refused = api().del("document/d3", token());
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.json(), Json({{"failed-documents", {"d3"}}}));
    // d3 belongs to Ann, but the lock is Bob's own and does not stand in his way.
    EXPECT_EQ(api().del("document/d3", bob).status, 204);

    EXPECT_EQ(api().del("document/d1", token()).status, 204);
    EXPECT_EQ(api().get("document/d1", token()).status, 404);
    // Deleting twice is an error, not a silent success.
    EXPECT_EQ(api().del("document/d1", token()).status, 404);
}

// Follows d1 step by step, and each step builds on the placement the one before it left. A
// document is in a collection either directly or through a folder, and the removal flag decides
// what remains once the folder is gone.
TEST_F(CatalogTest, PlacementChanges) {
    auto action = [&](const std::string& target, const std::string& name, Json params) {
        return api().postJson(target, {{"action", name}, {"params", params}}, token());
    };
    // Adding does not move: d1 stays in f2, and so in c1, and gains c2 through f3.
    EXPECT_EQ(action("folder/f3", "add-documents", {{"documents", {"d1"}}}).status, 204);
    Json d1 = api().get("document/d1", token()).json();
    EXPECT_EQ(d1["folders"], Json({"f2", "f3"}));
    EXPECT_EQ(d1["collections"], Json({{"visible", {"c1", "c2"}}}));

    // With the flag false d1 leaves the folder but keeps c1, now directly instead of through f2.
    EXPECT_EQ(action("folder/f2", "remove-documents", {{"documents", {"d1"}}, {"remove-from-collection", false}}).status, 204);
    d1 = api().get("document/d1", token()).json();
    EXPECT_EQ(d1["folders"], Json({"f3"}));
    EXPECT_EQ(d1["collections"], Json({{"visible", {"c1", "c2"}}})) << "now at c1's top level";

    // With the flag true c2 goes along with f3. c1 is untouched because it does not depend on that
    // folder.
    EXPECT_EQ(action("folder/f3", "remove-documents", {{"documents", {"d1"}}, {"remove-from-collection", true}}).status, 204);
    EXPECT_EQ(api().get("document/d1", token()).json()["collections"], Json({{"visible", {"c1"}}}));

    // c3 is a saved search. Both actions are accepted, and after the pair d1 is in c1 alone, as
    // before.
    EXPECT_EQ(action("collection/c3", "add-documents", {{"documents", {"d1"}}}).status, 204);
    EXPECT_EQ(action("collection/c3", "remove-documents", {{"documents", {"d1"}}}).status, 204);
    EXPECT_EQ(api().get("document/d1", token()).json()["collections"], Json({{"visible", {"c1"}}}));
    EXPECT_EQ(action("collection/nope", "add-documents", {{"documents", {"d1"}}}).status, 404);
    // A single id still has to come as a list.
    EXPECT_EQ(action("folder/f3", "add-documents", {{"documents", "d1"}}).status, 400);
}

TEST_F(CatalogTest, Erase) {
    // Only Ann's documents go: Bob's d2 keeps c1, and the folders keep nothing of Bob's.
    std::map<std::string, std::string> hashes;
    // Taken before the erase, because afterwards the records of d1 and d3 can no longer be asked
    // for their hashes. The last version is the current one.
    const Json before = server.tenantState("t1");
    for (const auto& document : before["documents"]) hashes[document["id"]] = document["versions"].back()["hash"];
    // Ann owns d1 and d3, so Bob's d2 is the only document reported as kept.
    Reply partial = api().postJson("collection/c1", {{"action", "erase"}, {"params", {{"only-owned-documents", true}}}}, token());
    ASSERT_EQ(partial.status, 200);
    EXPECT_EQ(partial.json(), Json({{"documents-not-deleted", {"d2"}}}));
    // Its records gone, the journal alone still tells which bytes the erase took.
    std::map<std::string, std::string> erased;
    const Json journal = server.journal();
    // The erase has to be the latest journal entry at this point, so another API call between the
    // two would break the lookup.
    for (const auto& gone : journal.back()["erased"]) erased[gone["id"]] = gone["md5"];
    EXPECT_EQ(erased, (std::map<std::string, std::string>{{"d1", hashes["d1"]}, {"d3", hashes["d3"]}}));
    EXPECT_EQ(api().get("document/d1", token()).status, 404);
    EXPECT_EQ(api().get("document/d3", token()).status, 404) << "erased everywhere";
    // f1 held nothing of Bob's, neither directly nor in f2, so it is gone, while c1 stays because
    // d2 is still in it.
    EXPECT_EQ(api().get("folder/f1", token()).status, 404);
    EXPECT_EQ(api().get("collection/c1", token()).status, 200);

    // A kept document keeps its folder and that folder's ancestors.
    Reply inner = api().postJson("folders", {{"name", "Inner"}, {"parent", "f3"}}, token());
    std::string innerID = inner.json()["id"];
    // Created in Bob's name, so that an erase limited to Ann's own documents has to leave it
    // alone.
    Json created = server.control("POST", "documents", {{"tenant", "t1"}, {"user", "u9"}, {"filename", "b.txt"}, {"folder", innerID}});
    // d3 went with the first erase, so f3 now holds only Bob's file, inside Inner. Nothing is
    // deleted, and the kept folders are listed from the inside out: Inner, then f3.
    Reply folderErase = api().postJson("folder/f3", {{"action", "erase"}, {"params", {{"only-owned-documents", true}}}}, token());
    ASSERT_EQ(folderErase.status, 200);
    EXPECT_EQ(folderErase.json(), Json({{"documents-not-deleted", {created["id"]}}, {"folders-not-deleted", {innerID, "f3"}}}));

    // With the flag false ownership does not matter: Bob's file goes as well, nothing is left to
    // report, and the answer is an empty object. The collection itself disappears too, unlike c1
    // above.
    EXPECT_EQ(api().postJson("collection/c2", {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}}, token()).json(),
              Json::object());
    EXPECT_EQ(api().get("collection/c2", token()).status, 404);
    EXPECT_EQ(api().postJson("folder/nope", {{"action", "erase"}, {"params", {{"only-owned-documents", true}}}}, token()).status, 404);
}

TEST_F(CatalogTest, Links) {
    Reply link = api().get("link/l1", token());
    ASSERT_EQ(link.status, 200);
    EXPECT_EQ(link.json()["document-id"], "d1");
    EXPECT_EQ(link.json()["access-control"], Json({{"view-only", true}, {"max-downloads", 5}}));
    EXPECT_EQ(link.json()["downloads"], 0);

    // Carries a password and an expiry date so that the later update can show what happens to
    // settings it does not mention.
    Reply created = api().postJson("links", {{"collection", "c2"}, {"access-control", {{"view-only", false},
                                                                                      {"password", "pw"},
                                                                                      {"expiry-date", "2030-01-01T00:00:00.000+0100"}}}},
                                   token());
    ASSERT_EQ(created.status, 201);
    std::string id = created.json()["id"];
    // Only the start is compared, since the port and the rest of the address differ from run to
    // run.
    EXPECT_EQ(created.json()["web"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
    // The time is returned in UTC: midnight at +0100 on 1 January 2030 is 23:00 on 31 December
    // 2029.
    EXPECT_EQ(created.json()["access-control"]["expiry-date"], "2029-12-31T23:00:00.000+0000");
    EXPECT_EQ(api().getWith("collection/c2", {{"fields", "id,link,owner"}}, token()).json()["link"], id);

    // An update replaces the access control as a whole. It names only view-only, so the password
    // and the expiry date are gone afterwards.
    EXPECT_EQ(api().putJson("link/" + id, {{"collection", "c2"}, {"access-control", {{"view-only", true}}}}, token()).status, 204);
    Json updated = api().get("link/" + id, token()).json();
    EXPECT_EQ(updated["access-control"], Json({{"view-only", true}}));

    EXPECT_EQ(api().del("link/" + id, token()).status, 204);
    EXPECT_EQ(api().get("link/" + id, token()).status, 404);
    EXPECT_EQ(api().del("link/" + id, token()).status, 404);
    // The collection loses the key altogether once its link is deleted.
    EXPECT_FALSE(api().get("collection/c2", token()).json().contains("link"));

    // A link needs something to point to: naming no target is a bad request, an unknown one is not
    // found. An expiry date without a time of day is refused as well.
    EXPECT_EQ(api().postJson("links", {{"access-control", {{"view-only", true}}}}, token()).status, 400);
    EXPECT_EQ(api().postJson("links", {{"folder", "nope"}, {"access-control", {{"view-only", true}}}}, token()).status, 404);
    EXPECT_EQ(api().postJson("links", {{"folder", "f1"}, {"access-control", {{"expiry-date", "2030-01-01"}}}}, token()).status, 400);
}

// These answers are plain text instead of the usual JSON with "data", so a client must not parse
// them as JSON. The exact wording matters, because the status is 401 in all of these cases.
TEST_F(CatalogTest, UnauthorizedBodiesAreBareTexts) {
    // Fetched once, before any state changes, so that the rows differ only in the state of the
    // tenant and the user, not in the token.
    std::string annInT1 = token();
    struct Row {
        const char* name;
        Json tenantState;
        Json userState;
        std::string expected;
    };
    // An expired and a cancelled tenant give the same text. The second factor needs both sides:
    // the tenant enforces it and the user has not completed it. An empty object leaves that side's
    // state as it is.
    std::vector<Row> rows = {
        {"expired tenant", {{"expired", true}}, Json::object(), "Tenant has expired"},
        {"cancelled tenant", {{"cancelled", true}}, Json::object(), "Tenant has expired"},
        {"blocked user", Json::object(), {{"blocked", true}}, "Access is blocked"},
        {"second factor enforced", {{"mfa-enforced", true}}, {{"mfa-pending", true}}, "Two-factor authentication enforced"},
    };
    for (const auto& row : rows) {
        // Copies, because the row is const and the ids of the tenant and the user have to be added
        // to its flags.
        Json tenant = row.tenantState;
        tenant["tenant"] = "t1";
        Json user = row.userState;
        user["tenant"] = "t1";
        user["user"] = "u1";
        server.control("POST", "tenant", tenant);
        server.control("POST", "user", user);
        Reply reply = api().getWith("collections", {{"fields", "id"}}, annInT1);
        EXPECT_EQ(reply.status, 401) << row.name;
        EXPECT_EQ(reply.body, row.expected) << row.name;
        // Compares the beginning only, so a charset after the type does no harm.
        EXPECT_EQ(reply.contentType.rfind("text/plain", 0), 0u) << row.name;
        // The tenant list still answers, so that the client learns the state.
        EXPECT_EQ(api().get("tenants", annInT1).status, 200) << row.name;
        // Clears all the flags, not just those of this row; a state left over could otherwise
        // decide the answer to the next one. The last request after the loop relies on this too.
        server.control("POST", "tenant", {{"tenant", "t1"}, {"expired", false}, {"cancelled", false}, {"mfa-enforced", false}});
        server.control("POST", "user", {{"tenant", "t1"}, {"user", "u1"}, {"blocked", false}, {"mfa-pending", false}});
    }
    EXPECT_EQ(api().getWith("collections", {{"fields", "id"}}, annInT1).status, 200) << "the probe succeeds again";

    // A missing token and an invented one get the same answer, so the text does not tell which it
    // was.
    for (const std::string& bad : {std::string(), std::string("nonsense")}) {
        Reply reply = api().get("collections", bad);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.body, "Unknown or expired token");
    }
    // With a valid token an unknown path is 404, which keeps it apart from the 401 cases above.
    EXPECT_EQ(api().get("unknown/thing", annInT1).status, 404);
}

}  // namespace
}  // namespace quorvia::test
