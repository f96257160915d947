/*
 * Checks that the shared date formatter turns ISO 8601 text into instants and back, and builds
 * digit-only names for files. Expected instants come from a helper that counts in UTC, so they do
 * not depend on the settings under test. The fixture switches the process time zone through the
 * environment, and the tests then repeat the same conversions under several zones.
 */
#include "CoreLib/Base/DateFormatter.h"

#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>

namespace quorvia {
namespace {

using namespace std::chrono;

// sys_days counts from the epoch in UTC, so the result is the same whatever TZ holds. The year
// type is written out in full because the parameter of that name hides it.
Date utc(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    return Date(sys_days(std::chrono::year(year) / month / day) + hours(hour) + minutes(minute) + seconds(second) +
                milliseconds(millisecond));
}

class DateFormatterTest : public ::testing::Test {
protected:
    void useTimeZone(const char* zone)
    {
        // The C library reads TZ again on tzset, so the two steps belong together and in this
        // order.
        environment_.set("TZ", std::string(zone));
        ::tzset();
    }
    test::ScopedEnvironment environment_;
    DateFormatter& formatter_ = DateFormatter::sharedInstance();
};

TEST_F(DateFormatterTest, ParsesTheServiceFormatAndRefusesEverythingElse)
{
    // The offset is taken away from the written time to reach UTC: 14:05 at +0100 is 13:05, and
    // 14:05 at -0230 is 16:35. The refused texts include a trailing blank, so the whole input has
    // to match.
    struct Case {
        const char* text;
        std::optional<Date> expected;
    } cases[] = {
        {"2021-03-04T14:05:09.250+0100", utc(2021, 3, 4, 13, 5, 9, 250)},
        {"2021-03-04T14:05:09.250-0230", utc(2021, 3, 4, 16, 35, 9, 250)},
        {"2021-03-04T14:05:09.250+01:00", utc(2021, 3, 4, 13, 5, 9, 250)},
        {"2021-03-04T14:05:09.250Z", utc(2021, 3, 4, 14, 5, 9, 250)},
        {"2024-02-29T23:59:59.999+0000", utc(2024, 2, 29, 23, 59, 59, 999)},
        {"1969-12-31T23:59:59.500+0000", utc(1969, 12, 31, 23, 59, 59, 500)},
        {"2021-03-04T14:05:09+0100", std::nullopt},      // no milliseconds
        {"2021-03-04T14:05:09.250", std::nullopt},       // no offset
        {"2021-03-04 14:05:09.250+0100", std::nullopt},  // no T
        {"2023-02-29T10:00:00.000+0000", std::nullopt},  // not a leap year
        {"2021-13-04T14:05:09.250+0100", std::nullopt},
        {"2021-03-04T24:05:09.250+0100", std::nullopt},
        {"2021-03-04T14:05:09.250+0100 ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatter_.date8601FromString(c.text), c.expected) << c.text;
}

TEST_F(DateFormatterTest, TheUsersLocaleAndTimeZoneNeverChangeParsing)
{
    auto expected = utc(2021, 3, 4, 13, 5, 9, 250);
    for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kathmandu"}) {
        useTimeZone(zone);
        // The locale belongs to the whole process, so it goes back to "C" before the next round.
        std::setlocale(LC_ALL, "de_DE.UTF-8");
        EXPECT_EQ(formatter_.date8601FromString("2021-03-04T14:05:09.250+0100"), expected) << zone;
        std::setlocale(LC_ALL, "C");
    }
}

TEST_F(DateFormatterTest, FormatsInTheSystemTimeZoneWithItsOffset)
{
    // Berlin appears in winter and summer, so the offset must be that of the date, not of today.
    // Midnight UTC less 3:30 falls on the evening before, and 7 milliseconds are padded to 007.
    struct Case {
        const char* zone;
        Date date;
        const char* expected;
    } cases[] = {
        {"Europe/Berlin", utc(2021, 3, 4, 13, 5, 9, 250), "2021-03-04T14:05:09.250+0100"},
        {"Europe/Berlin", utc(2021, 7, 4, 13, 5, 9, 7), "2021-07-04T15:05:09.007+0200"},
        {"America/St_Johns", utc(2021, 1, 1, 0, 0, 0, 0), "2020-12-31T20:30:00.000-0330"},
        {"UTC", utc(1969, 12, 31, 23, 59, 59, 500), "1969-12-31T23:59:59.500+0000"},
    };
    for (const auto& c : cases) {
        useTimeZone(c.zone);
        EXPECT_EQ(formatter_.stringFromDate8601(c.date), c.expected) << c.zone;
    }
}

TEST_F(DateFormatterTest, RoundTripKeepsTheMillisecondInEveryZone)
{
    // London leaves summer time on this day at 01:00 UTC, so its clocks show 01:30 twice. Only the
    // offset in the text tells the two apart.
    auto date = utc(2030, 10, 27, 1, 30, 0, 123);
    for (const char* zone : {"UTC", "Europe/London", "Pacific/Chatham", "America/Los_Angeles"}) {
        useTimeZone(zone);
        EXPECT_EQ(formatter_.date8601FromString(formatter_.stringFromDate8601(date)), date) << zone;
    }
}

TEST_F(DateFormatterTest, FileNameTimeIsFourteenDigitsInUTC)
{
    useTimeZone("Asia/Tokyo");
    // Tokyo is nine hours ahead, so a local name would begin with 20210305. The 999 milliseconds
    // are cut off, not rounded up to the next second.
    EXPECT_EQ(formatter_.fileNameFromDate(utc(2021, 3, 4, 23, 5, 9, 999)), "20210304230509");
    std::string now = formatter_.currentTimeAsFileName();
    ASSERT_EQ(now.size(), 14u);
    EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace quorvia
