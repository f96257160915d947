#include "CoreLib/Base/Logger.h"

#include "CoreLib/Base/CrashReporter.h"
#include "CoreLib/Base/QVLogFormatter.h"
#include "Platform/Log.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <syslog.h>

namespace quorvia {

namespace {

// One open log file. Lines are written on the caller's thread, in the order they are logged;
// warnings and errors are flushed at once, everything else within a second by the flusher.
struct FileLogger {
    std::filesystem::path directory;
    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
    std::shared_ptr<spdlog::logger> logger;
    ino_t inode = 0;
};

// The file logger in use, for any thread. A mutex of its own rather than the standard library's
// atomic shared pointer, whose load lets go of its lock without a release: a line's look at the
// logger and the flusher's replacing it after were unordered.
class CurrentLogger {
public:
    std::shared_ptr<FileLogger> load() const
    {
        std::lock_guard lock(mutex_);
        return logger_;
    }
    std::shared_ptr<FileLogger> exchange(std::shared_ptr<FileLogger> logger)
    {
        std::lock_guard lock(mutex_);
        logger_.swap(logger);
        return logger;
    }
    // The replaced logger goes outside the lock.
    void store(std::shared_ptr<FileLogger> logger) { exchange(std::move(logger)); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<FileLogger> logger_;
};

CurrentLogger current;
std::mutex setupMutex;  // guards making, replacing and ending the file logger, and `flusher`

// Lines written since the flusher's last round. The first line after a quiet spell wakes the
// flusher; with nothing written it sleeps, so an idle client's log costs no wakeups.
std::atomic<bool> unflushed{false};

struct FlushSignal {
    std::mutex mutex;
    std::condition_variable wake;
    bool due = false;       // guarded by mutex
    bool stopping = false;  // guarded by mutex
};

FlushSignal& flushSignal()
{
    static auto* signal = new FlushSignal;  // never destroyed: any thread may log during exit
    return *signal;
}

// Flushes the file a second after the first line of a burst, and every second while lines keep
// coming; starts the file again when it was removed. The thread holds no lock while it waits; it
// is stopped (and joined) outside setupMutex.
class Flusher {
public:
    explicit Flusher(std::function<void()> round)
    {
        auto& signal = flushSignal();
        {
            std::lock_guard lock(signal.mutex);
            signal.due = false;
            signal.stopping = false;
        }
        unflushed.store(false);
        thread_ = std::thread([round = std::move(round)] { run(round); });
    }
    ~Flusher()
    {
        auto& signal = flushSignal();
        {
            std::lock_guard lock(signal.mutex);
            signal.stopping = true;
        }
        signal.wake.notify_one();
        thread_.join();
    }

    static void poke()
    {
        auto& signal = flushSignal();
        {
            std::lock_guard lock(signal.mutex);
            signal.due = true;
        }
        signal.wake.notify_one();
    }

private:
    static void run(const std::function<void()>& round)
    {
        auto& signal = flushSignal();
        std::unique_lock lock(signal.mutex);
        for (;;) {
            signal.wake.wait(lock, [&] { return signal.stopping || signal.due; });
            // The lines of the next second go out together.
            if (signal.stopping || signal.wake.wait_for(lock, std::chrono::seconds(1), [&] { return signal.stopping; }))
                return;
            signal.due = false;
            lock.unlock();
            round();
            lock.lock();
        }
    }

    std::thread thread_;
};

std::unique_ptr<Flusher> flusher;

// A full disk makes the file's flush throw; a log that cannot be written must never take the
// application down (nor reach the crash reporter, which logs through the same sink).
void flushSink(const std::shared_ptr<spdlog::sinks::rotating_file_sink_mt>& sink) noexcept
{
    static std::atomic<bool> told{false};
    try {
        sink->flush();
    } catch (const std::exception& exception) {
        if (!told.exchange(true))
            std::fprintf(stderr, "Error writing the log file: %s\n", exception.what());
    }
}

void reopenWhenRemoved();

// The file may have been removed while nothing was written: the line goes to its new start
// rather than to the removed file. Setup and shutdown hold setupMutex and write no lines
// through here, so the try only fails while a flusher round runs, which checks anyway.
void firstLineSinceFlush()
{
    {
        std::unique_lock lock(setupMutex, std::try_to_lock);
        if (lock.owns_lock())
            reopenWhenRemoved();
    }
    Flusher::poke();
}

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
    if (!unflushed.exchange(true))
        firstLineSinceFlush();
    auto logger = current.load();
    if (!logger) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return;
    }
    logger->logger->info(text);
    if (level == LogLevel::Error || level == LogLevel::Warning)
        flushSink(logger->sink);
}

ino_t inodeOf(const std::filesystem::path& file)
{
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Opens (or continues) the log file in `directory`; called with setupMutex held.
std::shared_ptr<FileLogger> openFileLogger(const std::filesystem::path& directory)
{
    std::error_code error;
    // The data directory holding the logs is private; a log started again after its removal
    // makes it so too.
    const bool parentExisted = std::filesystem::exists(directory.parent_path(), error);
    std::filesystem::create_directories(directory, error);
    if (!error && !parentExisted)
        ::chmod(directory.parent_path().c_str(), 0700);
    if (error) {
        std::fprintf(stderr, "Error creating logs folder: %s\n", error.message().c_str());
        return nullptr;
    }
    ::chmod(directory.c_str(), 0700);
    auto logger = std::make_shared<FileLogger>();
    logger->directory = directory;
    try {
        // max_files counts the rotated files besides the current one.
        // Every file the sink opens, the first and each a rotation begins, is private at once.
        spdlog::file_event_handlers events;
        events.after_open = [](const spdlog::filename_t&, std::FILE* stream) { ::fchmod(::fileno(stream), 0600); };
        logger->sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (directory / Logger::kLogFilename).string(), Logger::kMaxFileSize, Logger::kMaxFiles - 1, false, events);
        logger->sink->set_pattern("%v");
        logger->logger = std::make_shared<spdlog::logger>("quorvia", logger->sink);
        logger->logger->set_level(spdlog::level::trace);
        logger->logger->set_pattern("%v");
    } catch (const spdlog::spdlog_ex& exception) {
        std::fprintf(stderr, "Error setting up the file logger: %s\n", exception.what());
        return nullptr;
    }
    ::chmod((directory / Logger::kLogFilename).c_str(), 0600);
    logger->inode = inodeOf(directory / Logger::kLogFilename);
    return logger;
}

// A logout removes the data directory with the log in it; the next lines start a new file
// there instead of going to the removed one. Called with setupMutex held.
void reopenWhenRemoved()
{
    auto logger = current.load();
    const auto file = logger ? logger->directory / Logger::kLogFilename : std::filesystem::path();
    if (!logger || inodeOf(file) == logger->inode)
        return;
    // A rotation moved the file aside and began a new one: the sink writes there already. A
    // second sink on the same file would count its size apart and let it grow past the limit.
    for (std::size_t index = 1; index < Logger::kMaxFiles; ++index) {
        const auto rotated = spdlog::sinks::rotating_file_sink_mt::calc_filename(file.string(), index);
        if (inodeOf(rotated) != logger->inode)
            continue;
        if (const ino_t now = inodeOf(file))  // none yet: the rotation is under way
            logger->inode = now;
        return;
    }
    flushSink(logger->sink);
    if (auto reopened = openFileLogger(logger->directory))
        current.store(reopened);
}

void flushPeriodically()
{
    std::unique_lock lock(setupMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        Flusher::poke();  // a setup or shutdown is under way: another round in a second
        return;
    }
    unflushed.store(false);
    if (auto logger = current.load())
        flushSink(logger->sink);
    reopenWhenRemoved();
}

}  // namespace

void Logger::installSink()
{
    setLogSink(fileSink);
}

void Logger::logToSystemLog(std::string_view text)
{
    syslog(LOG_NOTICE, "%.*s", static_cast<int>(text.size()), text.data());
}

bool Logger::setup(const std::filesystem::path& logsDirectory, const std::string& appNameAndVersion)
{
    std::lock_guard lock(setupMutex);
    logToSystemLog(appNameAndVersion);
    auto logger = openFileLogger(logsDirectory);
    if (!logger)
        return false;
    if (auto previous = current.exchange(logger))
        flushSink(previous->sink);
    installSink();
    if (!flusher)
        flusher = std::make_unique<Flusher>(flushPeriodically);

    // The banner is not a breadcrumb.
    auto banner = [&](const std::string& line) {
        logger->logger->info(QVLogFormatter::formatLogMessage(std::chrono::system_clock::now(), kLogFlagInfo,
                                                              kLogContextCore, line));
    };
    banner("┌──────────────────────────────────┐");
    banner("│       APPLICATION LAUNCHED       │");
    banner("└──────────────────────────────────┘");
    banner(appNameAndVersion);
    flushSink(logger->sink);
    return true;
}

void Logger::flush()
{
    if (auto logger = current.load())
        flushSink(logger->sink);
}

void Logger::reopenIfRemoved()
{
    std::lock_guard lock(setupMutex);
    reopenWhenRemoved();
}

void Logger::shutdown()
{
    std::unique_ptr<Flusher> stopped;
    {
        std::lock_guard lock(setupMutex);
        flush();
        setLogSink(nullptr);
        current.store(nullptr);
        stopped = std::move(flusher);
    }
    // Joined outside the lock: its last round may be waiting for it.
    stopped.reset();
}

void Logger::writeDirectly(std::string_view line)
{
    if (auto logger = current.load()) {
        logger->logger->info(std::string(line));
        flushSink(logger->sink);
    }
}

}  // namespace quorvia
