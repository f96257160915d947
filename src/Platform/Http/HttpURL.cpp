/*
 * Builds request addresses as plain strings, without validating them. A JSON object is flattened
 * recursively into encoded key and value pairs, and the resulting query can then be attached to an
 * address joined from a base and a path. The functions share no state. The query handed to
 * appendQuery must already be encoded, since it is inserted unchanged.
 */
#include "Platform/Http/HttpURL.h"

#include <cctype>

namespace quorvia {

std::string percentEncode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    // Unsigned, because std::isalnum is undefined for negative values and the shift must give an
    // index from 0 to 15: byte 0xC3 becomes "%C3".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}

namespace {

std::string scalarText(const nlohmann::json& value)
{
    // dump() would put quotes around a string, so strings are taken raw.
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "1" : "0";
    }
    return value.dump();
}

void appendPairs(const std::string& key, const nlohmann::json& value, std::string& query)
{
    if (value.is_object()) {
        for (const auto& [subkey, subvalue] : value.items()) {
            // The brackets become part of the key and are encoded with it: {"a":{"b":[1]}} ends as
            // a%5Bb%5D%5B%5D=1. Empty objects and arrays add nothing.
            appendPairs(key.empty() ? subkey : key + "[" + subkey + "]", subvalue, query);
        }
        return;
    }
    if (value.is_array()) {
        for (const auto& element : value) {
            appendPairs(key + "[]", element, query);
        }
        return;
    }
    if (!query.empty()) {
        query += '&';
    }
    query += percentEncode(key);
    if (!value.is_null()) {
        query += '=' + percentEncode(scalarText(value));
    }
}

}  // namespace

std::string queryStringFromParameters(const nlohmann::json& parameters)
{
    std::string query;
    if (parameters.is_object()) {
        appendPairs({}, parameters, query);
    }
    return query;
}

std::string joinURL(const std::string& baseURL, const std::string& path)
{
    const auto schemeEnd = path.find("://");
    if (schemeEnd != std::string::npos && path.find_first_of("/?#") > schemeEnd) {
        return path;
    }
    if (!path.empty() && path.front() == '/') {
        const auto baseSchemeEnd = baseURL.find("://");
        const auto authorityEnd =
            baseURL.find_first_of("/?#", baseSchemeEnd == std::string::npos ? 0 : baseSchemeEnd + 3);
        return baseURL.substr(0, authorityEnd) + path;
    }
    std::string base = baseURL.substr(0, baseURL.find_first_of("?#"));
    if (base.empty() || base.back() != '/') {
        base += '/';
    }
    return base + path;
}

std::string appendQuery(const std::string& url, const std::string& query)
{
    if (query.empty()) {
        return url;
    }
    const auto fragment = url.find('#');
    // The query has to go in front of the fragment, and a "?" inside the fragment must not count
    // as the start of a query.
    std::string head = url.substr(0, fragment);
    head += (head.find('?') == std::string::npos) ? '?' : '&';
    head += query;
    return fragment == std::string::npos ? head : head + url.substr(fragment);
}

}  // namespace quorvia
