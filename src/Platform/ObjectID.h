#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorvia {

// Names one stored record across threads and restarts: the store's UUID, the entity and the
// record's primary key (never reused, so an identifier never resolves to another record).
struct ObjectID {
    std::string storeUUID;
    std::string entity;
    std::int64_t primaryKey = 0;

    bool isValid() const { return !storeUUID.empty() && !entity.empty() && primaryKey > 0; }
    // "x-qvdata://<store>/<entity>/p<pk>"
    std::string uri() const;
    static std::optional<ObjectID> fromURI(const std::string& uri);

    friend bool operator==(const ObjectID&, const ObjectID&) = default;
    friend auto operator<=>(const ObjectID&, const ObjectID&) = default;
};

}  // namespace quorvia

template <>
struct std::hash<quorvia::ObjectID> {
    std::size_t operator()(const quorvia::ObjectID& id) const noexcept
    {
        return std::hash<std::string>{}(id.storeUUID) ^ (std::hash<std::string>{}(id.entity) << 1) ^
               (std::hash<std::int64_t>{}(id.primaryKey) << 2);
    }
};
