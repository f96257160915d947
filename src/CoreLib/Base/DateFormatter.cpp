/*
 * Converts between time points and ISO 8601 text, and makes UTC time stamps for file names.
 * Parsing moves a Scanner over the text from left to right, checks the ranges, and only then lets
 * daysFromCivil() turn the date into a day count, from which the offset is taken off to reach UTC.
 * Formatting goes the other way through localtime_r() or gmtime_r().
 */
#include "CoreLib/Base/DateFormatter.h"

#include <fmt/format.h>

#include <ctime>

namespace quorvia {

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long daysFromCivil(long long year, unsigned month, unsigned day)
{
    // January and February count as the end of the previous year, so a leap day is the last day of
    // its year and shifts no other month.
    year -= month <= 2;
    // Subtracting 399 makes the division round down for negative years: year -1 gives era -1 and
    // year of era 399.
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April
    // (m = 1), 61 for May (m = 2).
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days. For 1970-01-01 the first two terms add up to 719468, so
    // the result is 0; 2000-03-01 gives 5 * 146097 - 719468 = 11017.
    return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12; date8601FromString() tests that first in the same condition.
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // Reads exactly `count` digits. On failure the position does not move, but `value` may already
    // have been changed.
    bool digits(int count, int& value)
    {
        if (position_ + count > text_.size())
            return false;
        value = 0;
        for (int i = 0; i < count; ++i) {
            char c = text_[position_ + i];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        position_ += count;
        return true;
    }

    // Consumes the character only on a match, so it also serves to try optional ones.
    bool literal(char expected)
    {
        if (position_ >= text_.size() || text_[position_] != expected)
            return false;
        ++position_;
        return true;
    }

    bool atEnd() const { return position_ == text_.size(); }
    char peek() const { return position_ < text_.size() ? text_[position_] : '\0'; }

private:
    std::string_view text_;
    size_t position_ = 0;
};

}  // namespace

DateFormatter& DateFormatter::sharedInstance()
{
    static DateFormatter instance;
    return instance;
}

std::optional<Date> DateFormatter::date8601FromString(std::string_view text) const
{
    Scanner scanner(text);
    int year, month, day, hour, minute, second;
    if (!scanner.digits(4, year) || !scanner.literal('-') || !scanner.digits(2, month) || !scanner.literal('-') ||
        !scanner.digits(2, day) || !scanner.literal('T') || !scanner.digits(2, hour) || !scanner.literal(':') ||
        !scanner.digits(2, minute) || !scanner.literal(':') || !scanner.digits(2, second) || !scanner.literal('.'))
        return std::nullopt;
    // The scanner limits only the number of digits. Hour 24 and second 60 are refused here.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;

    // Milliseconds: three digits are the format; further digits are read as finer fractions.
    int milliseconds = 0;
    if (!scanner.digits(3, milliseconds))
        return std::nullopt;
    int extra;
    // Further digits are consumed but not kept: .123456 counts as 123 milliseconds.
    while (scanner.peek() >= '0' && scanner.peek() <= '9')
        scanner.digits(1, extra);

    long offsetSeconds = 0;
    if (scanner.literal('Z')) {
        offsetSeconds = 0;
    } else {
        int sign = scanner.literal('+') ? 1 : (scanner.literal('-') ? -1 : 0);
        int offsetHours, offsetMinutes;
        if (sign == 0 || !scanner.digits(2, offsetHours))
            return std::nullopt;
        // The result is ignored because the colon is optional.
        scanner.literal(':');
        if (!scanner.digits(2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
            return std::nullopt;
        offsetSeconds = sign * (offsetHours * 3600L + offsetMinutes * 60L);
    }
    if (!scanner.atEnd())
        return std::nullopt;

    // Local time minus its offset is UTC: 14:05:09 with +0100 becomes 13:05:09.
    long long seconds = daysFromCivil(year, month, day) * 86400LL + hour * 3600LL + minute * 60LL + second -
                        offsetSeconds;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(seconds) +
                                                           std::chrono::milliseconds(milliseconds)));
}

std::string DateFormatter::stringFromDate8601(Date date) const
{
    auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
    // Rounds down before 1970 too, which keeps the fraction between 0 and 999: -1 ms gives second
    // -1 and fraction 999.
    long long seconds = milliseconds >= 0 ? milliseconds / 1000 : (milliseconds - 999) / 1000;
    int fraction = static_cast<int>(milliseconds - seconds * 1000);
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&time, &local);
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    // The sign is printed separately, so the divisions need a positive value: -12600 becomes
    // "-0330".
    if (offset < 0)
        offset = -offset;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction, sign,
                       offset / 3600, (offset % 3600) / 60);
}

std::string DateFormatter::fileNameFromDate(Date date) const
{
    // Whole seconds only, so two dates within one second can share a name.
    std::time_t time = std::chrono::system_clock::to_time_t(date);
    std::tm utc{};
    gmtime_r(&time, &utc);
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string DateFormatter::currentTimeAsFileName() const
{
    return fileNameFromDate(std::chrono::system_clock::now());
}

}  // namespace quorvia
