#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia {

// The breadcrumb log: the last lines of errors, warnings and info kept in memory, written next to
// the log files when the process dies of a fatal signal or an exception nobody caught.
class CrashReporter {
public:
    static constexpr size_t kCapacity = 256;
    static constexpr const char* kBreadcrumbsFilename = "breadcrumbs.log";

    // Fatal signals and std::terminate write the ring to <logsDirectory>/breadcrumbs.log; an empty
    // folder installs the handlers only.
    static void install(const std::filesystem::path& logsDirectory, std::string versionString);
    static void addBreadcrumb(std::string_view line);
    static std::vector<std::string> breadcrumbs();
    static void clearBreadcrumbs();

    // Writes the ring to the breadcrumb file (when installed); returns whether it was written.
    static bool writeBreadcrumbs(const char* reason);

    // An exception that reached a task runner: logged with version and backtrace to the system log
    // and the breadcrumb log, then the process ends with a failure status.
    [[noreturn]] static void reportFatalException(std::string_view description);
    static std::string backtraceText();
};

}  // namespace quorvia
