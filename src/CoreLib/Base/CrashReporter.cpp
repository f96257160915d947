/*
 * Keeps recent log lines in a fixed ring in memory and writes them to a file when the process is
 * about to die. install() stores the file path and sets the handlers; after that a fatal signal
 * leads to fatalSignalHandler(), and an uncaught exception goes through terminateHandler() to
 * reportFatalException(). Both ways end in writeRing(), but only the second takes the ring's
 * mutex: a signal handler waiting for a lock held by the thread it interrupted would wait forever.
 */
#include "CoreLib/Base/CrashReporter.h"

#include "CoreLib/Base/Logger.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <execinfo.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace quorvia {

namespace {

constexpr size_t kSlotSize = 512;

// Fixed slots so that the signal handler can read them without allocating.
struct Ring {
    std::mutex mutex;  // serialises writers; the signal handler reads without it
    std::array<std::array<char, kSlotSize>, CrashReporter::kCapacity> slots{};
    // The slot written next; once the ring is full it is also the oldest line.
    std::atomic<size_t> next{0};
    std::atomic<size_t> count{0};
};

Ring& ring()
{
    static Ring instance;
    return instance;
}

char breadcrumbPath[4096];
std::atomic<bool> installed{false};
std::string installedVersion;

void writeAll(int fd, const char* data, size_t length)
{
    // write() may take fewer bytes than asked, so the loop goes on with the rest and gives up on
    // an error.
    while (length > 0) {
        ssize_t written = ::write(fd, data, length);
        if (written <= 0)
            return;
        data += written;
        length -= static_cast<size_t>(written);
    }
}

void writeRing(int fd)
{
    Ring& r = ring();
    size_t count = r.count.load();
    size_t next = r.next.load();
    // Finds the oldest line. After 5 lines next and count are both 5, and (5 + 256 - 5) % 256 is
    // 0; after 261 lines next is 5, count stays at 256 and the result is 5.
    size_t start = (next + CrashReporter::kCapacity - count) % CrashReporter::kCapacity;
    for (size_t i = 0; i < count; ++i) {
        const auto& slot = r.slots[(start + i) % CrashReporter::kCapacity];
        writeAll(fd, slot.data(), strnlen(slot.data(), kSlotSize));
        writeAll(fd, "\n", 1);
    }
}

int openBreadcrumbFile()
{
    if (!installed.load() || breadcrumbPath[0] == '\0')
        return -1;
    // O_TRUNC makes each report replace the one before it.
    return ::open(breadcrumbPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

const char* signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating point exception";
    case SIGABRT: return "Aborted";
    default: return "Unknown signal";
    }
}

void fatalSignalHandler(int signalNumber)
{
    int fd = openBreadcrumbFile();
    if (fd >= 0) {
        // Not strsignal: it may allocate and translate, neither safe in a signal handler.
        const char* name = signalName(signalNumber);
        writeAll(fd, "Fatal signal: ", 14);
        writeAll(fd, name, strlen(name));
        writeAll(fd, "\n", 1);
        writeRing(fd);
        void* frames[64];
        int depth = backtrace(frames, 64);
        backtrace_symbols_fd(frames, depth, fd);
        ::close(fd);
    }
    // The default action must be back before the raise, so that the process ends with the original
    // signal instead of entering this handler again.
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void terminateHandler()
{
    std::string description = "unknown exception";
    // Null when std::terminate was called without an exception; then, as for types not derived
    // from std::exception, the default text stays.
    if (auto pending = std::current_exception()) {
        try {
            std::rethrow_exception(pending);
        } catch (const std::exception& exception) {
            description = exception.what();
        } catch (...) {
        }
    }
    CrashReporter::reportFatalException(description);
}

}  // namespace

void CrashReporter::install(const std::filesystem::path& logsDirectory, std::string versionString)
{
    // Without a folder yet, exceptions still reach the system log; the ring is written later.
    std::string path = logsDirectory.empty() ? std::string() : (logsDirectory / kBreadcrumbsFilename).string();
    // Cut to 4095 bytes and a terminator. An empty path makes openBreadcrumbFile() return -1, so
    // no file is written.
    std::snprintf(breadcrumbPath, sizeof(breadcrumbPath), "%s", path.c_str());
    installedVersion = std::move(versionString);
    // exchange() returns the earlier value: a second call changes the path and version but does
    // not set the handlers again.
    if (!installed.exchange(true)) {
        for (int signalNumber : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
            std::signal(signalNumber, fatalSignalHandler);
        std::set_terminate(terminateHandler);
    }
}

void CrashReporter::addBreadcrumb(std::string_view line)
{
    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    size_t index = r.next.load();
    auto& slot = r.slots[index];
    // A line of 600 bytes is cut to 511, which leaves the last byte of the slot for the
    // terminator.
    size_t length = std::min(line.size(), kSlotSize - 1);
    std::memcpy(slot.data(), line.data(), length);
    slot[length] = '\0';
    r.next.store((index + 1) % kCapacity);
    if (r.count.load() < kCapacity)
        r.count.fetch_add(1);
}

std::vector<std::string> CrashReporter::breadcrumbs()
{
    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> lines;
    size_t count = r.count.load();
    size_t start = (r.next.load() + kCapacity - count) % kCapacity;
    for (size_t i = 0; i < count; ++i) {
        const auto& slot = r.slots[(start + i) % kCapacity];
        lines.emplace_back(slot.data(), strnlen(slot.data(), kSlotSize));
    }
    return lines;
}

void CrashReporter::clearBreadcrumbs()
{
    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    // The old text stays in the slots, but with a count of 0 no reader reaches it.
    r.next.store(0);
    r.count.store(0);
}

bool CrashReporter::writeBreadcrumbs(const char* reason)
{
    int fd = openBreadcrumbFile();
    if (fd < 0)
        return false;
    writeAll(fd, reason, strlen(reason));
    writeAll(fd, "\n", 1);
    {
        // writeRing() takes no lock itself. The mutex is not recursive, so a caller must not
        // already hold it.
        std::lock_guard lock(ring().mutex);
        writeRing(fd);
    }
    ::close(fd);
    return true;
}

std::string CrashReporter::backtraceText()
{
    void* frames[64];
    int depth = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, depth);
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += symbols ? symbols[i] : "?";
        text += '\n';
    }
    // The symbols are one allocated block, so a single free() is enough; it also accepts the null
    // of a failed call.
    free(symbols);
    return text;
}

void CrashReporter::reportFatalException(std::string_view description)
{
    std::string details = fmt::format("OS: {}. Backtrace:\n{}", installedVersion, backtraceText());
    std::string first = fmt::format("Exception caught in main() - {}", description);
    syslog(LOG_ERR, "%s", first.c_str());
    syslog(LOG_ERR, "%s", details.c_str());
    // Both lines must be in the ring before it is written out. The details are cut to one slot
    // there; the system log was given the whole text.
    addBreadcrumb(first);
    addBreadcrumb(details);
    writeBreadcrumbs(first.c_str());
    Logger::writeDirectly(first);
    Logger::flush();
    // Runs no destructors or exit handlers, hence the flush before it. Unlike abort() it raises no
    // SIGABRT, whose handler would truncate the file just written.
    std::_Exit(EXIT_FAILURE);
}

}  // namespace quorvia
