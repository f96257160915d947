/*
 * Collects events in memory under one mutex, so that threads can record and query at the same
 * time.
 */
#include "CoreLib/App/SessionRecorder.h"

#include <algorithm>
#include <fstream>

namespace quorvia {

SessionRecorder::SessionRecorder(std::filesystem::path file) : file_(std::move(file)) {}

void SessionRecorder::record(const std::string& event)
{
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    if (!file_.empty()) {
        // Opened anew for each event: the stream closes at the end of this block, which flushes
        // the line before the lock is released.
        std::ofstream stream(file_, std::ios::app);
        stream << event << '\n';
    }
}

std::vector<std::string> SessionRecorder::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

bool SessionRecorder::contains(const std::string& event) const
{
    std::lock_guard lock(mutex_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
}

void SessionRecorder::clear()
{
    std::lock_guard lock(mutex_);
    // Lines already appended to the file stay there.
    events_.clear();
}

}  // namespace quorvia
