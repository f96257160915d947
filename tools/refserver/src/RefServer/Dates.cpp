/*
 * Converts between milliseconds since the Unix epoch and a date text of fixed shape. Both
 * directions calculate in UTC, with gmtime_r and timegm, so the time zone of the machine has no
 * influence. An offset in parsed text is applied to the result and not kept.
 */
#include "RefServer/Dates.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quorvia::refserver {
namespace {

// Reads exactly `count` digits; signs, blanks and a text that ends too early give false. The value
// is meaningful only after true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    if (at + count > text.size()) {
        return false;
    }
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

Millis nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string formatDate(Millis millis) {
    // Rounds down for times before 1970 too, so that the fraction stays between 0 and 999. For -1
    // the seconds are (-1 - 999) / 1000 = -1 and the fraction is -1 + 1000 = 999.
    std::time_t seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
    int fraction = static_cast<int>(millis - static_cast<Millis>(seconds) * 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+0000", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
    return text;
}

std::optional<Millis> parseDate(std::string_view text) {
    // 2021-03-04T14:05:09.250+0100
    if (text.size() != 28 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.' || (text[23] != '+' && text[23] != '-')) {
        return std::nullopt;
    }
    int year, month, day, hour, minute, second, millis, offsetHours, offsetMinutes;
    if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
        !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second) ||
        !digits(text, 20, 3, millis) || !digits(text, 24, 2, offsetHours) || !digits(text, 26, 2, offsetMinutes)) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds; timegm carries it over into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
        offsetHours > 23 || offsetMinutes > 59) {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    Millis seconds = static_cast<Millis>(timegm(&parts));
    Millis offset = (offsetHours * 60 + offsetMinutes) * 60;
    // A text with a plus offset is ahead of UTC, so the offset is taken off: 14:05:09.250+0100 is
    // 13:05:09.250 UTC, 3600 seconds less.
    if (text[23] == '+') {
        seconds -= offset;
    } else {
        seconds += offset;
    }
    return seconds * 1000 + millis;
}

}  // namespace quorvia::refserver
