/*
 * Writes one folder id and its deep flag into a search body, and prints and hashes the filter.
 */
#include "CoreLib/Filter/FilterFolder.h"

#include <functional>

namespace quorvia {

void FilterFolder::fillInSearchRequest(nlohmann::json& body) const
{
    if (folderID.empty()) return;
    // The id goes out as an array of one: {"ids": ["f"], "deep": false}.
    if (auto* filter = filterObject(body))
        (*filter)["folders"] = {{"ids", nlohmann::json::array({folderID})}, {"deep", deep}};
}

std::string FilterFolder::description() const
{
    return "<FilterFolder: self.folderID=" + folderID + ", self.deep=" + std::to_string(deep ? 1 : 0) + ">";
}

std::size_t FilterFolder::hash() const
{
    return std::hash<std::string>{}(folderID);
}

}  // namespace quorvia
