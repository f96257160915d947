/*
 * Sends log messages to a rotating file through two spdlog loggers that share one sink: errors are
 * written and flushed on the calling thread, other levels are queued to a worker thread. Setup
 * publishes the finished pair in an atomic pointer before it installs the sink function, and
 * shutdown goes the opposite way. Writers take their own reference from that pointer without the
 * setup mutex, so a logger replaced meanwhile stays alive until they are done. While none is
 * published, messages go to standard error.
 */
#include "CoreLib/Main/Logger.h"

#include "CoreLib/Main/CrashReporter.h"
#include "CoreLib/Main/QVLogFormatter.h"
#include "Platform/Log.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <syslog.h>

namespace quorvia {

namespace {

// Owns everything one log file needs. The asynchronous logger refers to its pool only weakly, so
// the pool must be kept alive here.
struct FileLogger {
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
    std::shared_ptr<spdlog::logger> synchronous;
    std::shared_ptr<spdlog::async_logger> asynchronous;
};

std::atomic<std::shared_ptr<FileLogger>> current;
std::mutex setupMutex;

void breadcrumb(LogLevel level, const char* function, int line, const std::string& message)
{
    if (level == LogLevel::Debug)
        return;
    CrashReporter::addBreadcrumb(fmt::format("{} line {} $ {}", function ? function : "?", line, message));
}

void fileSink(LogLevel level, int context, const char* function, int line, const std::string& message)
{
    std::string text = QVLogFormatter::formatLogMessage(std::chrono::system_clock::now(),
                                                        QVLogFormatter::flagOf(level), context, message);
    breadcrumb(level, function, line, message);
    auto logger = current.load();
    if (!logger) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return;
    }
    // Errors bypass the queue so that they are in the file even if the process dies right
    // afterwards. They can therefore appear ahead of earlier messages that are still queued.
    if (level == LogLevel::Error) {
        logger->synchronous->info(text);
        logger->synchronous->flush();
    } else {
        logger->asynchronous->info(text);
    }
}

}  // namespace

void Logger::installSink()
{
    setLogSink(fileSink);
}

void Logger::logToSystemLog(std::string_view text)
{
    // The explicit length is needed because a string_view may lack a terminating zero. Passing the
    // text as an argument keeps its percent signs from being read as format directives.
    syslog(LOG_NOTICE, "%.*s", static_cast<int>(text.size()), text.data());
}

bool Logger::setup(const std::filesystem::path& logsDirectory, const std::string& appNameAndVersion)
{
    std::lock_guard lock(setupMutex);
    logToSystemLog(appNameAndVersion);
    std::error_code error;
    std::filesystem::create_directories(logsDirectory, error);
    if (error) {
        QV_LOG_ERROR(kLogContextCore, "Error creating logs folder: {}", error.message());
        return false;
    }
    ::chmod(logsDirectory.c_str(), 0700);
    // Built completely before it is published, so a failure on the way leaves an earlier logger in
    // use.
    auto logger = std::make_shared<FileLogger>();
    try {
        // One worker thread keeps the queued messages in order.
        logger->pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
        // max_files counts the rotated files besides the current one.
        logger->sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (logsDirectory / kLogFilename).string(), kMaxFileSize, kMaxFiles - 1, false);
        // Only the bare text, since QVLogFormatter has already put the line into its final form.
        logger->sink->set_pattern("%v");
        logger->synchronous = std::make_shared<spdlog::logger>("quorvia-sync", logger->sink);
        // With the block policy, a full queue makes the logging thread wait instead of losing
        // messages.
        logger->asynchronous = std::make_shared<spdlog::async_logger>(
            "quorvia-async", logger->sink, logger->pool, spdlog::async_overflow_policy::block);
        for (auto* each : {static_cast<spdlog::logger*>(logger->synchronous.get()),
                           static_cast<spdlog::logger*>(logger->asynchronous.get())}) {
            each->set_level(spdlog::level::trace);
            each->set_pattern("%v");
        }
    } catch (const spdlog::spdlog_ex& exception) {
        QV_LOG_ERROR(kLogContextCore, "Error setting up the file logger: {}", exception.what());
        return false;
    }
    ::chmod((logsDirectory / kLogFilename).c_str(), 0600);
    // On a repeated setup the new logger takes over first, so messages arriving during the flush
    // of the old one already go to it.
    if (auto previous = current.exchange(logger))
        previous->asynchronous->flush();
    installSink();

    // The banner is not a breadcrumb.
    auto banner = [&](const std::string& line) {
        logger->asynchronous->info(QVLogFormatter::formatLogMessage(std::chrono::system_clock::now(),
                                                                    kLogFlagInfo, kLogContextCore, line));
    };
    banner("┌──────────────────────────────────┐");
    banner("│       APPLICATION LAUNCHED       │");
    banner("└──────────────────────────────────┘");
    banner(appNameAndVersion);
    return true;
}

void Logger::flush()
{
    if (auto logger = current.load()) {
        logger->asynchronous->flush();
        // The async flush is queued; wait until the worker has drained the queue.
        while (logger->pool->queue_size() > 0)
            std::this_thread::yield();
        logger->sink->flush();
    }
}

void Logger::shutdown()
{
    std::lock_guard lock(setupMutex);
    // Safe to call under the mutex, because flush does not take it.
    flush();
    setLogSink(nullptr);
    // Dropping the last owner of the pool joins its thread after the queue is written.
    auto previous = current.exchange(nullptr);
    previous.reset();
}

// Writes the line as given, without formatting or a breadcrumb; it is dropped when no logger is
// set up.
void Logger::writeDirectly(std::string_view line)
{
    if (auto logger = current.load()) {
        logger->synchronous->info(std::string(line));
        logger->synchronous->flush();
    }
}

}  // namespace quorvia
