#pragma once

#include "Platform/Value.h"

#include <string>
#include <vector>

namespace quorvia {

// The "documents" value of the placement requests' fail notifications.
inline ValueList documentsValue(const std::vector<std::string>& documentIDs)
{
    ValueList list;
    for (const auto& id : documentIDs)
        list.push_back(id);
    return list;
}

}  // namespace quorvia
