#include "CoreLib/Base/ByteCountFormatter.h"

#include <fmt/format.h>

#include <cmath>

namespace quorvia {

std::string ByteCountFormatter::numberAsHumanReadableFileSizeString(int64_t bytes)
{
    // As the desktop's file manager writes sizes: bytes below 1000, then decimal units with one
    // decimal ("1.5 MB", "1.0 kB").
    const char* sign = bytes < 0 ? "-" : "";
    double value = std::fabs(static_cast<double>(bytes));
    if (value < 1000)
        return fmt::format("{}{} {}", sign, static_cast<int64_t>(value), value == 1 ? "byte" : "bytes");
    static constexpr const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    int unit = 0;
    value /= 1000;
    // A value that rounds up to 1000 is written in the next unit.
    while (unit < 5 && std::round(value * 10) / 10 >= 1000) {
        value /= 1000;
        ++unit;
    }
    return fmt::format("{}{:.1f} {}", sign, value, units[unit]);
}

}  // namespace quorvia
