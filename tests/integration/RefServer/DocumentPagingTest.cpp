/*
 * Checks that a client which pages by date, never by offset, gets every document exactly as often
 * as it should. The fixture seeds documents with one shared date and then creates more through the
 * control interface, so both ways of getting a version date are covered. pageAll drives a request
 * function that takes a boundary date, and the first test builds such functions for searches and
 * for listings and runs them all through the same loop. The second test looks at the dates
 * themselves, on which the loop's progress depends.
 */
#include <set>

#include "ServiceTest.h"

namespace quorvia::test {
namespace {

// 150 seeded documents that all claim the same version date, then 250 created at once:
// the client pages with offset 0 and the last version date of a full page as an inclusive
// boundary, so the dates must be unique for paging to finish.
class DocumentPagingTest : public ServiceTest {
protected:
    // Both counts exceed the page size of 100, so paging needs more than one request in each
    // group. kCreated is even, so the split by i % 2 gives two equal halves of 125.
    static constexpr int kSeeded = 150;
    static constexpr int kCreated = 250;

    Json seed() override {
        Json seed = RefServerFixture::standardSeed();
        // A reference into seed, so the assignments below change the value that is returned.
        Json& t1 = seed["tenants"][0];
        t1["collections"] = {{{"id", "c1"}, {"name", "Bulk"}}, {{"id", "c2"}, {"name", "Seeded"}}};
        t1["folders"] = {{{"id", "f1"}, {"name", "Folder"}, {"collection", "c1"}}};
        Json documents = Json::array();
        for (int i = 0; i < kSeeded; ++i) {
            documents.push_back({{"id", "s" + std::to_string(i)}, {"filename", "seeded.txt"}, {"collections", {"c2"}},
                                 {"version-date", "2024-01-01T00:00:00.000+0000"}});
        }
        t1["documents"] = documents;
        return seed;
    }

    void SetUp() override {
        // The base class starts the service, so it must run before the first control request.
        ServiceTest::SetUp();
        for (int i = 0; i < kCreated; ++i) {
            // Odd numbers go into folder f1 and even ones straight into collection c1. As f1
            // belongs to c1, each listing finds 125 of them, while a search of c1 that includes
            // folders finds all 250.
            server.control("POST", "documents", {{"tenant", "t1"}, {"filename", "doc" + std::to_string(i) + ".txt"},
                                                 {"folder", i % 2 ? "f1" : ""}, {"collections", i % 2 ? Json::array() : Json({"c1"})}});
        }
    }

    // Pages as the client does; returns every id seen (duplicates at the boundaries kept).
    std::vector<std::string> pageAll(const std::function<Reply(const std::string&)>& request, int& requests) {
        std::vector<std::string> seen;
        std::string boundary;
        // The cap of 50 ends the loop even when the boundary stops moving, as it would if a full
        // page shared one date. In that case requests is left at 50 and the caller's limit of 10
        // fails the test.
        for (requests = 1; requests < 50; ++requests) {
            Reply reply = request(boundary);
            // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
            // value.
            EXPECT_EQ(reply.status, 200) << reply.body;
            Json page = reply.json()["documents"];
            for (const auto& document : page) seen.push_back(document["id"]);
            // A short page is the last one. The check also guarantees that page.back() below has
            // an element to return.
            if (page.size() < 100) break;
            // The boundary is inclusive, so the next page begins with this document again and
            // brings at most 99 new ones. For 400 documents the running total is 100, 199, 298,
            // 397 and 400, which takes five requests.
            boundary = page.back()["version-date"];
        }
        return seen;
    }
};

TEST_F(DocumentPagingTest, SearchesAndListingsPageCompletely) {
    auto search = [&](const Json& filter) {
        // The filter is captured by value because the returned function outlives this call's
        // parameter.
        return [&, filter](const std::string& boundary) {
            Json params = {{"filter", filter}, {"sort", {{"field", "version-date"}, {"order", "desc"}}}, {"offset", 0},
                           {"rows", 100}, {"fields", {{"includes", {"id", "version-date"}}}}};
            if (!boundary.empty()) params["filter"]["last-change"] = {{"to", boundary}};
            return api().postJson("documents", {{"action", "search"}, {"params", params}}, token());
        };
    };
    auto listing = [&](std::map<std::string, std::string> query) {
        // The query is copied into the function for the same reason, and copied again per request
        // so that one boundary never leaks into the next run.
        return [&, query](const std::string& boundary) {
            auto withBoundary = query;
            withBoundary["includes"] = "id,version-date";
            withBoundary["offset"] = "0";
            withBoundary["rows"] = "100";
            if (!boundary.empty()) withBoundary["last-change-to"] = boundary;
            return api().getWith("documents", withBoundary, token());
        };
    };
    struct Row {
        const char* name;
        std::function<Reply(const std::string&)> request;
        std::size_t expected;
    };
    std::vector<Row> rows = {
        {"seeded documents sharing one date", search({{"collections", {"c2"}}}), kSeeded},
        {"the whole tenant", search(Json::object()), kSeeded + kCreated},
        {"a folder listing", listing({{"folder", "f1"}}), kCreated / 2},
        {"a collection's top level", listing({{"folder", "none"}, {"collection", "c1"}}), kCreated / 2},
        {"a deep collection search", search({{"collections", {"c1"}}}), kCreated},
    };
    for (const auto& row : rows) {
        int requests = 0;
        std::vector<std::string> seen = pageAll(row.request, requests);
        // The set drops the documents repeated at page boundaries. The 150 seeded ones arrive as
        // 100 and then 51 ids, 151 in all but 150 distinct.
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), row.expected) << row.name;
        EXPECT_LT(requests, 10) << row.name;
    }
}

TEST_F(DocumentPagingTest, VersionDatesAreUniquePerTenant) {
    // Asking for 1000 rows, well above the 400 documents, lets a single reply hold them all.
    Json all = api().postJson("documents", {{"action", "search"}, {"params", {{"rows", 1000}, {"fields", {{"includes", {"version-date"}}}}}}},
                              token()).json()["documents"];
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kSeeded + kCreated));
    std::set<std::string> dates;
    for (const auto& document : all) dates.insert(document["version-date"].get<std::string>());
    EXPECT_EQ(dates.size(), all.size());
    // Seeded documents that claim the same date are moved apart by a millisecond: s0 keeps the
    // date it was given and s1 gets the next one.
    EXPECT_EQ(api().get("document/s0", token()).json()["version-date"], "2024-01-01T00:00:00.000+0000");
    EXPECT_EQ(api().get("document/s1", token()).json()["version-date"], "2024-01-01T00:00:00.001+0000");
}

}  // namespace
}  // namespace quorvia::test
