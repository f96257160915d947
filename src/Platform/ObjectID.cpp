#include "Platform/ObjectID.h"

#include <charconv>

namespace quorvia {

namespace {
constexpr std::string_view kScheme = "x-qvdata://";
}

std::string ObjectID::uri() const
{
    return std::string(kScheme) + storeUUID + "/" + entity + "/p" + std::to_string(primaryKey);
}

std::optional<ObjectID> ObjectID::fromURI(const std::string& uri)
{
    if (uri.rfind(kScheme, 0) != 0)
        return std::nullopt;
    std::string_view rest(uri);
    rest.remove_prefix(kScheme.size());
    auto firstSlash = rest.find('/');
    if (firstSlash == std::string_view::npos)
        return std::nullopt;
    auto secondSlash = rest.find('/', firstSlash + 1);
    // The length test comes first, so that the character after the slash exists before it is read.
    if (secondSlash == std::string_view::npos || secondSlash + 2 > rest.size() || rest[secondSlash + 1] != 'p')
        return std::nullopt;
    ObjectID id;
    id.storeUUID = std::string(rest.substr(0, firstSlash));
    id.entity = std::string(rest.substr(firstSlash + 1, secondSlash - firstSlash - 1));
    auto digits = rest.substr(secondSlash + 2);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id.primaryKey);
    // Requires the number to reach the end of the text, so p42x is refused; isValid also refuses
    // p0 and empty parts.
    if (ec != std::errc() || end != digits.data() + digits.size() || !id.isValid())
        return std::nullopt;
    return id;
}

}  // namespace quorvia
