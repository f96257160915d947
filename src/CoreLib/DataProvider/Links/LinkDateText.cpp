/*
 * Converts between seconds since the epoch and ISO 8601 text by way of the shared date formatter's
 * time points.
 */
#include "CoreLib/DataProvider/Links/LinkDateText.h"

#include "CoreLib/Base/DateFormatter.h"

namespace quorvia {

std::string linkDateText(double secondsSinceEpoch)
{
    // Fractional seconds need an explicit cast to the clock's own ticks; anything finer than one
    // tick is cut off.
    const auto since = std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(secondsSinceEpoch));
    return DateFormatter::sharedInstance().stringFromDate8601(Date(since));
}

std::optional<double> linkDateSeconds(std::string_view text)
{
    const auto date = DateFormatter::sharedInstance().date8601FromString(text);
    if (!date)
        return std::nullopt;
    return std::chrono::duration<double>(date->time_since_epoch()).count();
}

}  // namespace quorvia
