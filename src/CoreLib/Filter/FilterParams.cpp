/*
 * Turns a search into one of two request forms: members of a prepared JSON body, or the query of a
 * plain listing when one container answers it.
 */
#include "CoreLib/Filter/FilterParams.h"

namespace quorvia {

bool FilterParams::containsOnlyCollectionFilter() const
{
    // An empty list or two ids fail here, so a caller may use front() after a true result.
    return filterCollections.collectionIDs.size() == 1 && filterFolder.isEmpty();
}

bool FilterParams::containsOnlyFolderFilter() const
{
    return !filterFolder.isEmpty() && filterCollections.isEmpty();
}

void FilterParams::fillInSearchParams(nlohmann::json& body) const
{
    for (const auto* filter : filters()) filter->fillInSearchRequest(body);
    sort.fillIn(body);
}

std::optional<nlohmann::json> FilterParams::plainListingQuery() const
{
    if (sort.field != kQVSortByVersionDate) return std::nullopt;
    // A deep search falls through to nullopt, as the query has no member to carry the flag.
    if (containsOnlyFolderFilter() && !filterFolder.deep)
        return nlohmann::json{{"folder", filterFolder.folderID}};
    // A single collection c gives folder "none" with collection c.
    if (containsOnlyCollectionFilter() && !filterCollections.deep)
        return nlohmann::json{{"folder", "none"}, {"collection", filterCollections.collectionIDs.front()}};
    return std::nullopt;
}

std::string FilterParams::description() const
{
    return "<FilterParams: self.filterCollections=" + filterCollections.description()
         + ", self.filterFolder=" + filterFolder.description() + ", self.sort=" + sort.description() + ">";
}

}  // namespace quorvia
