#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvia {

// The service's ISO 8601 text of a link's expiry date, to and from the mirror's seconds since
// the epoch (the date formatter works on clock time points, the mirror on seconds).
std::string linkDateText(double secondsSinceEpoch);
std::optional<double> linkDateSeconds(std::string_view text);

}  // namespace quorvia
