/*
 * Tolerant readers for the JSON of a timeline entry. Each looks a key up at the top level or
 * inside "details" and turns an unexpected shape into an empty string or no value, so callers need
 * no checks of their own.
 */
#include "CoreLib/Timeline/TimelineEntry.h"

namespace quorvia::TimelineEntryFields {

namespace {

std::string stringAt(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    // get<std::string> throws on a number or null, so the type is tested first: {"id": 7} reads as
    // "".
    if (it == object.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

}  // namespace

std::string id(const TimelineEntry& entry) { return stringAt(entry, "id"); }

std::string type(const TimelineEntry& entry) { return stringAt(entry, "type"); }

std::optional<std::string> detail(const TimelineEntry& entry, const char* key)
{
    if (!entry.is_object())
        return std::nullopt;
    auto details = entry.find("details");
    if (details == entry.end() || !details->is_object())
        return std::nullopt;
    auto it = details->find(key);
    if (it == details->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::string detailOrEmpty(const TimelineEntry& entry, const char* key) { return detail(entry, key).value_or(""); }

bool parentIsNone(const std::optional<std::string>& parent) { return !parent || parent->empty() || *parent == "none"; }

}  // namespace quorvia::TimelineEntryFields
