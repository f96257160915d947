#pragma once

#include "CoreLib/Base/DateFormatter.h"
#include "Platform/Log.h"

#include <string>
#include <string_view>

namespace quorvia {

// Level flags as the log lines know them.
inline constexpr int kLogFlagError = 1;
inline constexpr int kLogFlagWarning = 2;
inline constexpr int kLogFlagInfo = 4;
inline constexpr int kLogFlagDebug = 8;

// The line format of the log files: "time | level letter | context tag | message", the time
// "yyyy-MM-dd HH:mm:ss:SSS" in the local time zone.
class QVLogFormatter {
public:
    static std::string formatLogMessage(Date timestamp, int flag, int context, std::string_view message);
    // A message of several lines as one line: each line break becomes " ⏎ ", trailing ones go.
    static std::string foldLines(std::string_view message);
    static std::string formatTimestamp(Date timestamp);
    static char getLogLevel(int flag);
    static const char* getContext(int context);
    static int flagOf(LogLevel level);
};

}  // namespace quorvia
