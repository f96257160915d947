/*
 * Writes the sort field and order into a search body's params, and prints and hashes the pair.
 */
#include "CoreLib/Filter/FilterSort.h"

#include <functional>

namespace quorvia {

void FilterSort::fillIn(nlohmann::json& body) const
{
    if (!body.is_object()) return;
    auto params = body.find("params");
    // The sort needs only "params"; unlike the content filters it does not depend on a "filter"
    // object.
    if (params == body.end() || !params->is_object()) return;
    (*params)["sort"] = {{"field", field}, {"order", order}};
}

std::string FilterSort::description() const
{
    return "<FilterSort: self.field=" + field + ", self.order=" + order + ">";
}

std::size_t FilterSort::hash() const
{
    return std::hash<std::string>{}(field) * 31 + std::hash<std::string>{}(order);
}

}  // namespace quorvia
