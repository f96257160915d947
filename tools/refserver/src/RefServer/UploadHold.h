#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvia::refserver {

// The control switch that keeps uploads from being committed: while it is on, an upload whose
// body has been received waits before it touches the records, so that no answer has been sent.
// Turning it off lets the waiting uploads go on, or with `discard` refuses them (their bodies
// dropped, nothing committed). Guards itself.
class UploadHold {
public:
    void set(bool on, bool discard);
    bool on() const;
    std::size_t waiting() const;

    // Waits while the hold is on; false when the upload must be dropped.
    bool pass();
    // Turns the hold off and drops every waiting upload (server stop, reset).
    void releaseDiscarding() { set(false, true); }

private:
    struct Ticket {
        bool released = false;
        bool discard = false;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool on_ = false;
    std::vector<std::shared_ptr<Ticket>> waiting_;
};

}  // namespace quorvia::refserver
