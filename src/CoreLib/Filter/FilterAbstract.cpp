/*
 * Finds the object that the content filters write into, using lookups that add nothing to a body
 * lacking "params" or "filter".
 */
#include "CoreLib/Filter/FilterAbstract.h"

namespace quorvia {

nlohmann::json* FilterAbstract::filterObject(nlohmann::json& body)
{
    if (!body.is_object()) return nullptr;
    auto params = body.find("params");
    if (params == body.end() || !params->is_object()) return nullptr;
    auto filter = params->find("filter");
    if (filter == params->end() || !filter->is_object()) return nullptr;
    return &*filter;
}

}  // namespace quorvia
