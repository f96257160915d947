#pragma once

#include "Platform/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

// What a one-time update step found a tenant's user had kept offline before it rebuilt the
// tenant's store; applied again after the next mount. Kept in memory only, in the context's
// list as a map with the keys "id", "name", "syncStatus", "syncedCollections" or
// "syncedEntities".
struct InitialSyncTenantRecord {
    std::string id;
    std::string name;
    // Above 0: the whole tenant was kept offline.
    std::int64_t syncStatus = 0;
    // Chosen collections (written by "000_030_000").
    std::vector<std::string> syncedCollections;
    // Every node chosen (written by "000_035_000").
    std::vector<std::string> syncedEntities;

    // None for a value that is not a map with an "id".
    static std::optional<InitialSyncTenantRecord> fromValue(const Value& value);
    Value toValue() const;

    bool operator==(const InitialSyncTenantRecord&) const = default;
};

}  // namespace quorvia
