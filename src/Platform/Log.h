#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quorvia {

// Context numbers tag each log line with its area; any other number counts as the core.
enum LogContext : int {
    kLogContextCore = 0,
    kLogContextVFS = 1,
    kLogContextDataProvider = 2,
    kLogContextTimeline = 3,
    kLogContextPersistence = 4,
    kLogContextFileTransfer = 5,
    kLogContextUI = 6,
    kLogContextFinder = 7,
    kLogContextSync = 8,
    kLogContextReindex = 9,
};

enum class LogLevel { Error, Warning, Info, Debug };

// One sink for every layer. The application core installs the file logger, the line format
// and the breadcrumb ring behind it; until then lines go to standard error.
void logMessage(LogLevel level, int context, const char* function, int line, std::string message);

using LogSink = void (*)(LogLevel level, int context, const char* function, int line, const std::string& message);
void setLogSink(LogSink sink);

}  // namespace quorvia

#define QV_LOG(level, context, ...) \
    ::quorvia::logMessage(level, context, __func__, __LINE__, ::fmt::format(__VA_ARGS__))
#define QV_LOG_ERROR(context, ...) QV_LOG(::quorvia::LogLevel::Error, context, __VA_ARGS__)
#define QV_LOG_WARN(context, ...) QV_LOG(::quorvia::LogLevel::Warning, context, __VA_ARGS__)
#define QV_LOG_INFO(context, ...) QV_LOG(::quorvia::LogLevel::Info, context, __VA_ARGS__)
#define QV_LOG_DEBUG(context, ...) QV_LOG(::quorvia::LogLevel::Debug, context, __VA_ARGS__)
