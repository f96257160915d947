#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quorvia {

// Percent-encodes the UTF-8 bytes of `text`, keeping only the unreserved characters
// (letters, digits, "-", ".", "_", "~").
std::string percentEncode(std::string_view text);

// "a=1&b=x%20y": keys in sorted order, nested objects as "key[sub]", arrays as "key[]",
// booleans as "1"/"0", null as the bare key.
std::string queryStringFromParameters(const nlohmann::json& parameters);

// Resolves `path` against a base address that is taken as a directory ("https://h/api" and
// "tenants" give "https://h/api/tenants"). A path starting with "/" replaces the base's path;
// an absolute address is taken as it is.
std::string joinURL(const std::string& baseURL, const std::string& path);

// Appends a query string with "?" or "&" as the address needs.
std::string appendQuery(const std::string& url, const std::string& query);

}  // namespace quorvia
