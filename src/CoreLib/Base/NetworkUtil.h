#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia {

using QueryParameters = std::vector<std::pair<std::string, std::string>>;

class NetworkUtil {
public:
    // The address with the parameters as query items, in the given order, replacing existing
    // items of the same name; other items keep their place. Names and values are percent-encoded.
    static std::string URLByAppendingQueryParameters(const std::string& url, const QueryParameters& parameters);
    static std::string percentEncodeQueryComponent(std::string_view text);
    static std::string percentDecode(std::string_view text);
    // A status from 200 to 299; a missing response is not valid.
    static bool isValid(std::optional<int> statusCode) { return statusCode && *statusCode >= 200 && *statusCode <= 299; }
};

}  // namespace quorvia
