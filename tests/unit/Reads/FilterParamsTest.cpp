/*
 * Pins how a FilterParams turns into a search request: the JSON put into a prepared body, the
 * plain listing query offered for some filters, and the yes/no answers about what it holds. Small
 * helpers build filters with collections, a folder or both, and tables of named rows run them
 * through the same expectations. The other tests cover a body that lacks parts, another sort,
 * equality with its hash, and copies. Everything is a value in memory, so no test depends on
 * another.
 */
#include "CoreLib/Filter/FilterParams.h"

#include <gtest/gtest.h>

#include <functional>

using namespace quorvia;
using nlohmann::json;

namespace {

FilterParams withCollections(std::vector<std::string> ids, bool deep = false)
{
    FilterParams filter;
    filter.filterCollections = FilterCollections(std::move(ids), deep);
    return filter;
}

FilterParams withFolder(std::string id, bool deep)
{
    FilterParams filter;
    filter.filterFolder = FilterFolder(std::move(id), deep);
    return filter;
}

FilterParams withBoth()
{
    FilterParams filter = withCollections({"c1"});
    filter.filterFolder = FilterFolder("f1", false);
    return filter;
}

// The empty "filter" object matters: a body that has "params" but no "filter" gets only the sort
// written.
json preparedBody()
{
    return {{"action", "search"}, {"params", {{"filter", json::object()}}}};
}

// The sort written when a filter's own was never set; no row of the writing table sets one.
const json kDefaultSort = {{"field", "version-date"}, {"order", "desc"}};

struct WritingCase {
    const char* name;
    FilterParams filter;
    json expectedFilter;
    bool onlyCollection;
    bool onlyFolder;
    bool deep;
    json plainListing;  // null when the search must be posted
};

}  // namespace

TEST(FilterParams, WritesItsJsonAndGetFormsAndAnswersItsTests)
{
    // Only a single flat container has a plain listing: flat c1 gives folder=none with
    // collection=c1, flat f1 gives folder=f1. A deep filter, two collections or both kinds leave
    // it null. For a collection, deep shows in isDeep() but not in the JSON, while a folder writes
    // its flag there.
    const std::vector<WritingCase> cases = {
        {"empty", FilterParams{}, json::object(), false, false, false, nullptr},
        {"one collection", withCollections({"c1"}), {{"collections", {"c1"}}}, true, false, false,
         {{"folder", "none"}, {"collection", "c1"}}},
        {"one collection deep", withCollections({"c1"}, true), {{"collections", {"c1"}}}, true, false, true, nullptr},
        {"two collections", withCollections({"c1", "c2"}), {{"collections", {"c1", "c2"}}}, false, false, false, nullptr},
        {"flat folder", withFolder("f1", false), {{"folders", {{"ids", {"f1"}}, {"deep", false}}}}, false, true, false,
         {{"folder", "f1"}}},
        {"deep folder", withFolder("f1", true), {{"folders", {{"ids", {"f1"}}, {"deep", true}}}}, false, true, true, nullptr},
        {"both", withBoth(), {{"collections", {"c1"}}, {"folders", {{"ids", {"f1"}}, {"deep", false}}}}, false, false,
         false, nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        json body = preparedBody();
        row.filter.fillInSearchParams(body);
        // The outer parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(body, (json{{"action", "search"}, {"params", {{"filter", row.expectedFilter}, {"sort", kDefaultSort}}}}));
        EXPECT_EQ(row.filter.containsOnlyCollectionFilter(), row.onlyCollection);
        EXPECT_EQ(row.filter.containsOnlyFolderFilter(), row.onlyFolder);
        EXPECT_EQ(row.filter.isDeep(), row.deep);
        // An absent query becomes a JSON null, which is what the rows with nullptr hold.
        EXPECT_EQ(row.filter.plainListingQuery().value_or(nullptr), row.plainListing);
    }
}

TEST(FilterParams, WritesNothingWithoutParamsAndOnlyTheSortWithoutFilter)
{
    const FilterParams filter = withBoth();
    json noParams = {{"action", "search"}};
    filter.fillInSearchParams(noParams);
    EXPECT_EQ(noParams, (json{{"action", "search"}}));

    // The score sort already in the body is replaced, and no "filter" key is created although the
    // filter has both kinds to write.
    json noFilter = {{"params", {{"sort", {{"field", "score"}, {"order", "asc"}}}}}};
    filter.fillInSearchParams(noFilter);
    EXPECT_EQ(noFilter, (json{{"params", {{"sort", kDefaultSort}}}}));
}

TEST(FilterParams, AnotherSortIsWrittenAndAlwaysPosted)
{
    // With the default sort this flat folder would have a plain listing, so the sort alone takes
    // it away.
    FilterParams filter = withFolder("f1", false);
    filter.sort = FilterSort(kQVSortByFilename, SortDirection::Ascending);
    json body = preparedBody();
    filter.fillInSearchParams(body);
    EXPECT_EQ(body["params"]["sort"], (json{{"field", "filename"}, {"order", "asc"}}));
    EXPECT_FALSE(filter.plainListingQuery());
}

TEST(FilterParams, EqualityIgnoresDeepButNotOrderOrContainer)
{
    struct EqualityCase {
        const char* name;
        FilterParams left;
        FilterParams right;
        bool equal;
    };
    FilterParams otherSort;
    // Same field as the default, so only the direction can make the two differ.
    otherSort.sort = FilterSort(kQVSortByVersionDate, SortDirection::Ascending);
    const std::vector<EqualityCase> cases = {
        {"two fresh", FilterParams{}, FilterParams{}, true},
        {"deep and flat collection", withCollections({"c1"}, true), withCollections({"c1"}, false), true},
        {"deep and flat folder", withFolder("f1", true), withFolder("f1", false), true},
        {"swapped collections", withCollections({"c1", "c2"}), withCollections({"c2", "c1"}), false},
        {"other folder", withFolder("f1", false), withFolder("f2", false), false},
        {"folder and collection", withFolder("x", false), withCollections({"x"}), false},
        {"other order", FilterParams{}, otherSort, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.left == row.right, row.equal);
        // Equal values must share a hash, or hashed containers would miss them. Unequal ones may
        // collide, so nothing is expected of them.
        if (row.equal) {
            EXPECT_EQ(std::hash<FilterParams>{}(row.left), std::hash<FilterParams>{}(row.right));
        }
    }
}

TEST(FilterParams, CopiesAreIndependent)
{
    FilterParams original = withCollections({"c1"}, true);
    FilterParams copy = original;
    copy.filterCollections.collectionIDs.push_back("c2");
    copy.filterFolder.folderID = "f1";
    EXPECT_EQ(original.filterCollections.collectionIDs, std::vector<std::string>{"c1"});
    EXPECT_TRUE(original.filterFolder.isEmpty());
    EXPECT_TRUE(original.filterCollections.deep);
    EXPECT_NE(original, copy);
    // The text does show deep, which equality leaves out; flags print as 0 or 1 and an empty
    // folder identifier prints as nothing.
    EXPECT_EQ(original.description(),
              "<FilterParams: self.filterCollections=<FilterCollections: self.collectionIDs=(c1), self.deep=1>, "
              "self.filterFolder=<FilterFolder: self.folderID=, self.deep=0>, "
              "self.sort=<FilterSort: self.field=version-date, self.order=desc>>");
}
