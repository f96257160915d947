/*
 * Renders an error as text from domain, code and message, without userInfo.
 */
#include "Platform/Error.h"

#include <fmt/format.h>

namespace quorvia {

std::string Error::description() const
{
    return fmt::format("Error Domain={} Code={} \"{}\"", domain, code, message);
}

}  // namespace quorvia
