/*
 * Parks uploads on a condition variable while the hold is on. Switching it off stamps the verdict
 * on each waiting ticket and wakes them all.
 */
#include "RefServer/UploadHold.h"

namespace quorvia::refserver {

void UploadHold::set(bool on, bool discard) {
    {
        std::lock_guard lock(mutex_);
        on_ = on;
        if (!on) {
            for (auto& ticket : waiting_) {
                ticket->released = true;
                ticket->discard = discard;
            }
            waiting_.clear();
        }
    }
    changed_.notify_all();
}

bool UploadHold::on() const {
    std::lock_guard lock(mutex_);
    return on_;
}

std::size_t UploadHold::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

bool UploadHold::pass() {
    std::unique_lock lock(mutex_);
    if (!on_) return true;
    // Waiting on its own ticket rather than on_ keeps an upload's verdict even if the hold is
    // switched on again before the thread wakes.
    auto ticket = std::make_shared<Ticket>();
    waiting_.push_back(ticket);
    changed_.notify_all();
    changed_.wait(lock, [&] { return ticket->released; });
    return !ticket->discard;
}

}  // namespace quorvia::refserver
