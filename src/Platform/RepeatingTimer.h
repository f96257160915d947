#pragma once

#include <functional>
#include <memory>

namespace quorvia {

// Fires `fn` on the main queue every `interval` seconds between start() and stop(). Missed
// ticks are skipped, not bunched. Stopping (or destroying the timer) on the main thread
// guarantees no further call.
class RepeatingTimer {
public:
    RepeatingTimer(double interval, std::function<void()> fn);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void start();
    void stop();
    bool isRunning() const;
    double interval() const { return interval_; }

    struct State;

private:
    const double interval_;
    std::shared_ptr<State> state_;
};

}  // namespace quorvia
