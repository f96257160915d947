#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "RefServer/Model.h"

namespace quorvia::refserver {

Millis nowMillis();
// "yyyy-MM-dd'T'HH:mm:ss.SSS+0000": always UTC, always milliseconds and a "+hhmm" offset.
std::string formatDate(Millis millis);
// Accepts the same shape with any "+hhmm"/"-hhmm" offset; anything else is nullopt.
std::optional<Millis> parseDate(std::string_view text);

}  // namespace quorvia::refserver
