/*
 * Passes log messages to one replaceable sink, held in an atomic pointer so that threads may log
 * while it is being swapped.
 */
#include "Platform/Log.h"

#include <atomic>
#include <cstdio>

namespace quorvia {

namespace {

void standardErrorSink(LogLevel level, int context, const char* function, int line, const std::string& message)
{
    // Indexed by the value of LogLevel, so the order must match that enum.
    static const char letters[] = {'E', 'W', 'I', 'D'};
    std::fprintf(stderr, "%c | %d | %s line %d $ %s\n", letters[static_cast<int>(level)], context, function, line,
                 message.c_str());
}

std::atomic<LogSink> currentSink{standardErrorSink};

}  // namespace

void setLogSink(LogSink sink)
{
    // Null brings back the standard error sink, so logMessage always has a function to call.
    currentSink.store(sink ? sink : standardErrorSink);
}

void logMessage(LogLevel level, int context, const char* function, int line, std::string message)
{
    currentSink.load()(level, context, function, line, message);
}

}  // namespace quorvia
