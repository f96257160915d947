/*
 * Turns a log record into one line of text with four fields: local time, level letter, context tag
 * and message. The message is folded first, so its line breaks cannot split the record. The
 * functions keep no state, and codes they do not know get a fallback instead of an error.
 */
#include "CoreLib/Base/QVLogFormatter.h"

#include <fmt/format.h>

#include <ctime>

namespace quorvia {

std::string QVLogFormatter::formatTimestamp(Date timestamp)
{
    auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(timestamp.time_since_epoch()).count();
    // Rounds down before the epoch as well: -1 ms gives second -1 and a remainder of 999, so the
    // milliseconds stay between 0 and 999.
    long long seconds = milliseconds >= 0 ? milliseconds / 1000 : (milliseconds - 999) / 1000;
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    // Writes into the caller's struct, unlike localtime, whose shared result another thread could
    // overwrite.
    localtime_r(&time, &local);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}:{:03}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       static_cast<int>(milliseconds - seconds * 1000));
}

std::string QVLogFormatter::formatLogMessage(Date timestamp, int flag, int context, std::string_view message)
{
    return fmt::format("{} | {} | {} | {}", formatTimestamp(timestamp), getLogLevel(flag), getContext(context),
                       foldLines(message));
}

std::string QVLogFormatter::foldLines(std::string_view message)
{
    // One record is one line, so that tools reading the log line by line see whole records.
    std::string folded;
    folded.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        char c = message[i];
        // Skips the first half of a CR LF pair, so the pair leaves one mark and not two.
        if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n')
            continue;
        if (c == '\n' || c == '\r')
            folded += " \u23CE ";
        else
            folded += c;
    }
    // Line breaks at the end leave no mark: "a\r\nb\n" keeps only the one between a and b. The
    // size is in bytes, as resize needs.
    while (folded.ends_with(" \u23CE "))
        folded.resize(folded.size() - std::string_view(" \u23CE ").size());
    return folded;
}

char QVLogFormatter::getLogLevel(int flag)
{
    // Compares the whole value, so several flags combined do not match their single letters and
    // end up as V.
    switch (flag) {
    case kLogFlagError: return 'E';
    case kLogFlagWarning: return 'W';
    case kLogFlagInfo: return 'I';
    case kLogFlagDebug: return 'D';
    default: return 'V';
    }
}

const char* QVLogFormatter::getContext(int context)
{
    // Each tag is three characters wide, padded with a space where needed, so the messages start
    // in the same column.
    switch (context) {
    case kLogContextVFS: return "VFS";
    case kLogContextDataProvider: return " DP";
    case kLogContextTimeline: return "TML";
    case kLogContextPersistence: return "DAO";
    case kLogContextFileTransfer: return "FTM";
    case kLogContextUI: return " UI";
    case kLogContextFinder: return "FCC";
    case kLogContextSync: return "TMP";
    case kLogContextReindex: return "FIX";
    default: return "KER";
    }
}

int QVLogFormatter::flagOf(LogLevel level)
{
    switch (level) {
    case LogLevel::Error: return kLogFlagError;
    case LogLevel::Warning: return kLogFlagWarning;
    case LogLevel::Info: return kLogFlagInfo;
    case LogLevel::Debug: return kLogFlagDebug;
    }
    // Reached only by a value that is none of the levels above.
    return 0;
}

}  // namespace quorvia
