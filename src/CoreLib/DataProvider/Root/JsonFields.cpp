/*
 * Reads typed fields from JSON without throwing on a missing key or an unexpected type, and
 * converts whole trees between JSON and Value. The field readers go through one lookup that
 * tolerates a non-object, then check the type themselves; a mismatch gives an empty result, so
 * callers cannot tell it from an absent field unless they also ask has. The two conversions are
 * recursive and mirror each other.
 */
#include "CoreLib/DataProvider/Root/JsonFields.h"

#include "CoreLib/Base/DateFormatter.h"

namespace quorvia {

namespace {

// The pointer leads into the given object, so it is valid only while that object lives and is not
// changed.
const nlohmann::json* member(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

// An explicit null counts as present, although the typed readers give nothing for it.
bool JsonFields::has(const nlohmann::json& object, const char* key) { return member(object, key) != nullptr; }

std::optional<std::string> JsonFields::string(const nlohmann::json& object, const char* key)
{
    const auto* value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// Accepts the exact texts "true" and "false" besides real booleans. "True" or the number 1 gives
// no value, which is different from false.
std::optional<bool> JsonFields::boolean(const nlohmann::json& object, const char* key)
{
    const auto* value = member(object, key);
    if (!value)
        return std::nullopt;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        if (text == "true")
            return true;
        if (text == "false")
            return false;
    }
    return std::nullopt;
}

// A fractional number is cut towards zero: 3.9 gives 3 and -3.9 gives -3. A number written as text
// is not converted.
std::optional<std::int64_t> JsonFields::integer(const nlohmann::json& object, const char* key)
{
    const auto* value = member(object, key);
    if (!value || !value->is_number())
        return std::nullopt;
    return value->is_number_float() ? static_cast<std::int64_t>(value->get<double>()) : value->get<std::int64_t>();
}

std::optional<double> JsonFields::dateSeconds(const nlohmann::json& object, const char* key)
{
    auto text = string(object, key);
    auto date = text ? DateFormatter::sharedInstance().date8601FromString(*text) : std::nullopt;
    if (!date)
        return std::nullopt;
    // Converting to a duration of double keeps fractions of a second.
    return std::chrono::duration<double>(date->time_since_epoch()).count();
}

const nlohmann::json& JsonFields::array(const nlohmann::json& object, const char* key)
{
    // Static because the method returns a reference, which must outlive the call when there is no
    // array. Otherwise the reference leads into the caller's object, which has to stay alive while
    // it is used.
    static const nlohmann::json empty = nlohmann::json::array();
    const auto* value = member(object, key);
    return value && value->is_array() ? *value : empty;
}

// Skipping other types shifts positions: ["a", 1, "b"] gives "a" and "b", so an index here need
// not match the one in the JSON.
std::vector<std::string> JsonFields::strings(const nlohmann::json& object, const char* key)
{
    std::vector<std::string> out;
    for (const auto& item : array(object, key))
        if (item.is_string())
            out.push_back(item.get<std::string>());
    return out;
}

// Whole and fractional numbers stay apart, so 3 becomes an integer and 3.0 a double. Nesting is
// followed to its full depth by recursion.
Value JsonFields::toValue(const nlohmann::json& json)
{
    switch (json.type()) {
    case nlohmann::json::value_t::string: return json.get<std::string>();
    case nlohmann::json::value_t::boolean: return json.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return json.get<std::int64_t>();
    case nlohmann::json::value_t::number_float: return json.get<double>();
    case nlohmann::json::value_t::array: {
        ValueList list;
        for (const auto& item : json)
            list.push_back(toValue(item));
        return list;
    }
    case nlohmann::json::value_t::object: {
        ValueMap map;
        for (auto it = json.begin(); it != json.end(); ++it)
            map[it.key()] = toValue(it.value());
        return map;
    }
    // Null ends here, also inside lists and maps, so an element or key with null is kept as an
    // empty value and not dropped.
    default: return std::monostate{};
    }
}

nlohmann::json JsonFields::fromValue(const Value& value)
{
    if (auto text = std::get_if<std::string>(&value))
        return *text;
    if (auto number = std::get_if<std::int64_t>(&value))
        return *number;
    if (auto number = std::get_if<double>(&value))
        return *number;
    if (auto flag = std::get_if<bool>(&value))
        return *flag;
    if (auto list = std::get_if<ValueList>(&value)) {
        // Created as an array explicitly, so that an empty list comes out as [] and not as null;
        // the map below does the same for {}.
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : *list)
            out.push_back(fromValue(item));
        return out;
    }
    if (auto map = std::get_if<ValueMap>(&value)) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, item] : *map)
            out[key] = fromValue(item);
        return out;
    }
    // What remains is the empty value, which becomes null, the counterpart of the default case in
    // toValue.
    return nullptr;
}

}  // namespace quorvia
