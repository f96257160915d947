#pragma once

#include "Platform/Value.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

// Typed reads of the members of a server answer. A member of another type than asked reads as
// absent, so that a malformed answer leaves the mirror's value alone instead of throwing.
class JsonFields {
public:
    static bool has(const nlohmann::json& object, const char* key);
    static std::optional<std::string> string(const nlohmann::json& object, const char* key);
    // A JSON boolean; the strings "true" and "false" count as booleans too.
    static std::optional<bool> boolean(const nlohmann::json& object, const char* key);
    static std::optional<std::int64_t> integer(const nlohmann::json& object, const char* key);
    // The member when it is an array, else an empty array.
    static const nlohmann::json& array(const nlohmann::json& object, const char* key);
    // A date member in the service's ISO 8601 form ("yyyy-MM-dd'T'HH:mm:ss.SSSZ"), as seconds
    // since the Unix epoch; absent or unparsable: none.
    static std::optional<double> dateSeconds(const nlohmann::json& object, const char* key);
    // The string elements of an array member.
    static std::vector<std::string> strings(const nlohmann::json& object, const char* key);

    // JSON carried in a notification's user info (objects become maps, arrays lists; null is
    // the empty value) and back.
    static Value toValue(const nlohmann::json& json);
    static nlohmann::json fromValue(const Value& value);
};

}  // namespace quorvia
