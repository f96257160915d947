/*
 * Writes a list of collection ids into a search body, and prints and hashes that list.
 */
#include "CoreLib/Filter/FilterCollections.h"

#include <functional>

namespace quorvia {

void FilterCollections::fillInSearchRequest(nlohmann::json& body) const
{
    // Without ids the member is left out, not written as an empty array.
    if (collectionIDs.empty()) return;
    if (auto* filter = filterObject(body)) (*filter)["collections"] = collectionIDs;
}

std::string FilterCollections::description() const
{
    std::string ids = "(";
    for (std::size_t i = 0; i < collectionIDs.size(); ++i) ids += (i ? ", " : "") + collectionIDs[i];
    ids += ")";
    return "<FilterCollections: self.collectionIDs=" + ids + ", self.deep=" + std::to_string(deep ? 1 : 0) + ">";
}

std::size_t FilterCollections::hash() const
{
    // Order counts, as in operator==: ids a, b give (2 * 31 + h(a)) * 31 + h(b).
    std::size_t result = collectionIDs.size();
    for (const auto& id : collectionIDs) result = result * 31 + std::hash<std::string>{}(id);
    return result;
}

}  // namespace quorvia
