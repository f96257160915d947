#pragma once

#include "Platform/FileAttributes.h"
#include "Platform/ObjectStore/AttributeValue.h"

#include <chrono>

namespace quorvia::DriveDates {

// Record dates (seconds since 1970) as file-system times and back.
inline FileAttributes::Date toTimePoint(const Date& date)
{
    return FileAttributes::Date(std::chrono::duration_cast<FileAttributes::Date::duration>(
        std::chrono::duration<double>(date.seconds)));
}

inline Date fromTimePoint(FileAttributes::Date time)
{
    return Date{std::chrono::duration<double>(time.time_since_epoch()).count()};
}

// 2001-01-01 00:00:00 UTC, the date of a file that has no other.
inline FileAttributes::Date referenceDate()
{
    return FileAttributes::Date(std::chrono::seconds(978307200));
}

}  // namespace quorvia::DriveDates
