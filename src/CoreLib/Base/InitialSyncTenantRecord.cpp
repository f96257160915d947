/*
 * Converts the record to and from a generic map value. Reading is lenient: only a string "id" is
 * required, and other fields that are missing or of the wrong type take their defaults. Writing
 * leaves out empty lists, which reading restores as empty, so a record survives the round trip
 * unchanged.
 */
#include "CoreLib/Base/InitialSyncTenantRecord.h"

namespace quorvia {

namespace {

std::vector<std::string> strings(const ValueMap& map, const std::string& key)
{
    std::vector<std::string> found;
    const Value* value = map.find(key);
    const ValueList* list = value ? listValue(*value) : nullptr;
    if (!list)
        return found;
    // Items that are not strings are dropped one by one; the rest keep their order.
    for (const auto& item : *list)
        if (auto text = stringValue(item))
            found.push_back(*text);
    return found;
}

ValueList list(const std::vector<std::string>& items)
{
    ValueList values;
    for (const auto& item : items)
        values.push_back(item);
    return values;
}

}  // namespace

std::optional<InitialSyncTenantRecord> InitialSyncTenantRecord::fromValue(const Value& value)
{
    const ValueMap* map = mapValue(value);
    if (!map)
        return std::nullopt;
    InitialSyncTenantRecord record;
    const Value* id = map->find("id");
    if (!id || !stringValue(*id))
        return std::nullopt;
    record.id = *stringValue(*id);
    if (const Value* name = map->find("name"))
        record.name = stringValue(*name).value_or("");
    // An unreadable status becomes 0, so it does not count as the whole tenant being kept offline.
    if (const Value* status = map->find("syncStatus"))
        record.syncStatus = integerValue(*status).value_or(0);
    record.syncedCollections = strings(*map, "syncedCollections");
    record.syncedEntities = strings(*map, "syncedEntities");
    return record;
}

Value InitialSyncTenantRecord::toValue() const
{
    ValueMap map{{"id", id}, {"name", name}, {"syncStatus", syncStatus}};
    if (!syncedCollections.empty())
        map["syncedCollections"] = list(syncedCollections);
    if (!syncedEntities.empty())
        map["syncedEntities"] = list(syncedEntities);
    return map;
}

}  // namespace quorvia
