/*
 * Runs the service's load generator, which changes documents and folders as another user, and
 * checks its effects from two sides. The test first reads the timeline through the client API to
 * see who made the changes and which kinds occurred. It then repeats the run on a second service
 * with the same seed and settings and compares the final tenant states, with dates stripped
 * because the clock differs between runs.
 */
#include <set>

#include "ServiceTest.h"
#include "support/Wait.h"

namespace quorvia::test {
namespace {

// The filter for the timeline request. The test demands only nine of these types;
// collection-created and document-removed-from-collection may occur but need not.
const Json kChangeTypes = {"collection-created", "folder-created", "folder-renamed", "folder-moved", "folder-deleted",
                           "document-added-to-collection", "document-removed-from-collection",
                           "document-added-to-folder", "document-moved-to-folder", "document-renamed",
                           "document-deleted"};

// What two runs may differ in: the clock.
Json withoutDates(const Json& json) {
    if (json.is_array()) {
        Json copy = Json::array();
        for (const auto& item : json) copy.push_back(withoutDates(item));
        return copy;
    }
    if (!json.is_object()) return json;
    Json copy = Json::object();
    for (const auto& [key, value] : json.items()) {
        // Drops an entry whenever its key contains "date", together with everything below it, so
        // {"id": "d1", "version-date": "x"} becomes {"id": "d1"}. A new field that holds a time
        // under another key would make the comparison fail.
        if (key.find("date") == std::string::npos) copy[key] = withoutDates(value);
    }
    return copy;
}

// c1 Projects: f1 Plans: d1 plan.txt
class LoadTest : public ServiceTest {
protected:
    Json seed() override {
        Json seed = RefServerFixture::standardSeed();
        seed["tenants"][0]["collections"] = {{{"id", "c1"}, {"name", "Projects"}, {"owner", "u1"}}};
        seed["tenants"][0]["folders"] = {{{"id", "f1"}, {"name", "Plans"}, {"collection", "c1"}}};
        seed["tenants"][0]["documents"] = {{{"id", "d1"}, {"filename", "plan.txt"}, {"owner", "u1"}, {"folders", {"f1"}}}};
        return seed;
    }

    static bool runs(RefServerFixture& service, const Json& settings) {
        service.startLoad(settings);
        // The load ends by itself once its count is reached, so settings without a count could
        // leave this waiting.
        return waitUntil([&] { return !service.loadStatus()["running"].get<bool>(); });
    }
};

TEST_F(LoadTest, AnotherUserChangesDocumentsAndFoldersAsTheSeedDictates) {
    const Json settings = {{"tenant", "t1"}, {"rate", 5000}, {"seed", 42}, {"count", 200}};
    ASSERT_TRUE(runs(server, settings));
    EXPECT_EQ(server.stopLoad(), 200);

    // Every change is on the timeline the client reads, made by the colleague.
    std::set<std::string> types;
    std::string cursor;
    for (;;) {
        Json params = {{"types", kChangeTypes}, {"rows", 100}};
        // The first request has no cursor. Later ones continue after the last entry read, until an
        // empty page ends the loop.
        if (!cursor.empty()) params["previous-id"] = cursor;
        Json entries = api().postJson("timeline", {{"action", "scroll"}, {"params", params}}, token()).json()["entries"];
        if (entries.empty()) break;
        for (const auto& entry : entries) {
            EXPECT_EQ(entry["creator"], "u9") << entry.dump();
            types.insert(entry["type"].get<std::string>());
        }
        cursor = entries.back()["id"].get<std::string>();
    }
    for (const char* type : {"document-added-to-folder", "document-added-to-collection", "document-renamed",
                             "document-moved-to-folder", "document-deleted", "folder-created", "folder-renamed",
                             "folder-moved", "folder-deleted"}) {
        // types is a set, so a count of 1 means that the change occurred at least once, not
        // exactly once.
        EXPECT_EQ(types.count(type), 1u) << type;
    }

    // The same seed on a fresh service with the same records makes the same changes.
    RefServerFixture again;
    again.start(seed());
    ASSERT_TRUE(runs(again, settings));
    // Identifiers are compared too, so both services must hand them out in the same order.
    EXPECT_EQ(withoutDates(again.tenantState("t1")), withoutDates(server.tenantState("t1")));
}

}  // namespace
}  // namespace quorvia::test
