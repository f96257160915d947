#pragma once

#include "CoreLib/Filter/FilterCollections.h"
#include "CoreLib/Filter/FilterFolder.h"
#include "CoreLib/Filter/FilterSort.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorvia {

// A document search: which collections or which folder, whether below them too, and the sort.
// A plain value: copies are independent, and equal searches (ignoring `deep`) compare and hash alike.
class FilterParams {
public:
    // The content filters, collections filter first.
    std::vector<const FilterAbstract*> filters() const { return {&filterCollections, &filterFolder}; }
    bool isDeep() const { return filterCollections.deep || filterFolder.deep; }
    bool containsOnlyCollectionFilter() const;
    bool containsOnlyFolderFilter() const;

    // JSON form: writes the content filters into body["params"]["filter"] and the sort into
    // body["params"]["sort"] of a prepared body ({"action": "search", "params": {"filter": {}}}).
    void fillInSearchParams(nlohmann::json& body) const;
    // GET form: the query members naming the one folder or the one collection root to list, when a
    // plain listing answers this search (one container, not deep, sorted by version date); otherwise
    // none, and the search must be posted.
    std::optional<nlohmann::json> plainListingQuery() const;

    std::string description() const;

    bool operator==(const FilterParams& other) const = default;
    std::size_t hash() const { return filterCollections.hash() * 961 + filterFolder.hash() * 31 + sort.hash(); }

    FilterCollections filterCollections;
    FilterFolder filterFolder;
    FilterSort sort;
};

}  // namespace quorvia

template <>
struct std::hash<quorvia::FilterParams> {
    std::size_t operator()(const quorvia::FilterParams& filter) const { return filter.hash(); }
};
