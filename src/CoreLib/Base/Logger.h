#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvia {

// The file logger behind Platform/Log.h: one rotating file in the logs folder (the newest file is
// continued at launch, a new one starts at 5 MiB, at most 10 files). Lines are written in order on
// the caller's thread; warnings and errors reach the file at once, other lines within a second
// (a kill loses at most the last second of info). A removed log file (a logout deletes the data
// directory) is started again at the next line. With nothing logged no thread wakes. Errors,
// warnings and info also go to the breadcrumb ring of the crash reporter as
// "function line N $ message".
class Logger {
public:
    static constexpr std::size_t kMaxFileSize = 5 * 1024 * 1024;
    static constexpr std::size_t kMaxFiles = 10;
    static constexpr const char* kLogFilename = "quorvia.log";

    // Installs the file logger as the process's log sink and writes the launch banner.
    static bool setup(const std::filesystem::path& logsDirectory, const std::string& appNameAndVersion);
    // Writes buffered lines to the file.
    static void flush();
    // Starts the log file again when it was removed, at once rather than within the second.
    static void reopenIfRemoved();
    // Flushes and returns to standard error.
    static void shutdown();
    // A line written as it stands, bypassing the format (used on the way out of a crash).
    static void writeDirectly(std::string_view line);
    // Installs only the breadcrumb part (before the file logger exists).
    static void installSink();

    static void logToSystemLog(std::string_view text);
};

}  // namespace quorvia
