#include "CoreLib/Base/ByteCountFormatter.h"

#include <fmt/format.h>

#include <cmath>

namespace quorvia {

std::string ByteCountFormatter::numberAsHumanReadableFileSizeString(int64_t bytes)
{
    if (bytes == 0)
        return "Zero KB";
    const char* sign = bytes < 0 ? "-" : "";
    double value = std::fabs(static_cast<double>(bytes));
    if (value < 1000)
        return fmt::format("{}{} {}", sign, static_cast<int64_t>(value), value == 1 ? "byte" : "bytes");
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr int decimals[] = {0, 1, 2, 2, 2, 2};
    int unit = 0;
    value /= 1000;
    while (unit < 5 && std::round(value * std::pow(10, decimals[unit])) / std::pow(10, decimals[unit]) >= 1000) {
        value /= 1000;
        ++unit;
    }
    std::string number = fmt::format("{:.{}f}", value, decimals[unit]);
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0')
            number.pop_back();
        if (number.back() == '.')
            number.pop_back();
    }
    return fmt::format("{}{} {}", sign, number, units[unit]);
}

}  // namespace quorvia
