#include "Platform/Http/HttpRedaction.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quorvia {

namespace {

std::string lowerCased(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
    return result;
}

}  // namespace

bool isSecretName(std::string_view name)
{
    const std::string lower = lowerCased(name);
    static constexpr std::array exact = {"authorization", "proxy-authorization", "code", "totp_value", "otp"};
    if (std::find(exact.begin(), exact.end(), lower) != exact.end()) {
        return true;
    }
    static constexpr std::array fragments = {"token", "password", "secret", "cookie", "passwd"};
    return std::any_of(fragments.begin(), fragments.end(),
                       [&](const char* fragment) { return lower.find(fragment) != std::string::npos; });
}

std::string redactedURL(const std::string& url)
{
    std::string result = url;

    // Credentials written into the address itself ("https://user:secret@host/").
    const auto schemeEnd = result.find("://");
    if (schemeEnd != std::string::npos) {
        const auto authorityStart = schemeEnd + 3;
        const auto authorityEnd = result.find_first_of("/?#", authorityStart);
        const auto at = result.rfind('@', authorityEnd == std::string::npos ? result.size() : authorityEnd);
        if (at != std::string::npos && at >= authorityStart) {
            result.replace(authorityStart, at - authorityStart, kRedacted);
        }
    }

    const auto queryStart = result.find('?');
    if (queryStart == std::string::npos) {
        return result;
    }
    const auto fragmentStart = result.find('#', queryStart);
    const std::string query = result.substr(queryStart + 1, fragmentStart == std::string::npos
                                                                ? std::string::npos
                                                                : fragmentStart - queryStart - 1);
    std::string redactedQuery;
    size_t position = 0;
    while (position <= query.size()) {
        auto end = query.find('&', position);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string pair = query.substr(position, end - position);
        const auto equals = pair.find('=');
        std::string name = pair.substr(0, equals);
        // Form names like "user[password]" are judged by their innermost key.
        const auto bracket = name.rfind('[');
        std::string judged = bracket == std::string::npos ? name : name.substr(bracket + 1);
        judged.erase(std::remove(judged.begin(), judged.end(), ']'), judged.end());
        if (position > 0) {
            redactedQuery += '&';
        }
        if (equals != std::string::npos && (isSecretName(judged) || isSecretName(name))) {
            redactedQuery += name + "=" + kRedacted;
        } else {
            redactedQuery += pair;
        }
        position = end + 1;
    }
    std::string rebuilt = result.substr(0, queryStart + 1) + redactedQuery;
    if (fragmentStart != std::string::npos) {
        rebuilt += result.substr(fragmentStart);
    }
    return rebuilt;
}

HttpHeaders redactedHeaders(const HttpHeaders& headers)
{
    HttpHeaders result = headers;
    for (auto& [name, value] : result) {
        if (isSecretName(name)) {
            value = kRedacted;
        }
    }
    return result;
}

nlohmann::json redactedParameters(const nlohmann::json& parameters)
{
    if (parameters.is_object()) {
        nlohmann::json result = nlohmann::json::object();
        for (const auto& [key, value] : parameters.items()) {
            result[key] = isSecretName(key) ? nlohmann::json(kRedacted) : redactedParameters(value);
        }
        return result;
    }
    if (parameters.is_array()) {
        nlohmann::json result = nlohmann::json::array();
        for (const auto& value : parameters) {
            result.push_back(redactedParameters(value));
        }
        return result;
    }
    return parameters;
}

}  // namespace quorvia
