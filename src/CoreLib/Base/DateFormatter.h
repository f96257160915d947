#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia {

using Date = std::chrono::system_clock::time_point;

// Conversions between dates and the service's ISO 8601 text "yyyy-MM-dd'T'HH:mm:ss.SSSZ".
// Parsing and formatting are done by hand in the Gregorian calendar, so the user's locale never
// changes the result; the functions keep no state and may be called from any thread.
class DateFormatter {
public:
    static DateFormatter& sharedInstance();

    // Nil unless the text has the date, the time with milliseconds and an offset
    // ("+hhmm", "+hh:mm" or "Z").
    std::optional<Date> date8601FromString(std::string_view text) const;
    // In the system time zone with its offset, e.g. "2021-03-04T14:05:09.250+0100".
    std::string stringFromDate8601(Date date) const;
    // The current time in UTC as fourteen digits, year to second.
    std::string currentTimeAsFileName() const;
    std::string fileNameFromDate(Date date) const;
};

class DateUtil {
public:
    // The offset of UTC, in seconds east of it: always 0; named for the callers that need the zone.
    static constexpr long utcTimeZoneOffset() { return 0; }
    static constexpr const char* utcTimeZone() { return "UTC"; }
};

}  // namespace quorvia
