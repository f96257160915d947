/*
 * Sends each line either to the installed sink alone or to both syslog and standard error; one
 * mutex guards the sink that write and setSink share.
 */
#include "CoreLib/Base/SystemLog.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include <syslog.h>

namespace quorvia {

namespace {

std::mutex& sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

SystemLog::Sink& installedSink()
{
    static SystemLog::Sink sink;
    return sink;
}

}  // namespace

void SystemLog::write(const std::string& line)
{
    Sink sink;
    {
        // Copied under the lock but called after it is released, so a sink can itself log or
        // replace the sink without deadlocking.
        std::lock_guard lock(sinkMutex());
        sink = installedSink();
    }
    if (sink) {
        sink(line);
        return;
    }
    ::syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
    std::fprintf(stderr, "%s\n", line.c_str());
}

SystemLog::Sink SystemLog::setSink(Sink sink)
{
    std::lock_guard lock(sinkMutex());
    return std::exchange(installedSink(), std::move(sink));
}

}  // namespace quorvia
