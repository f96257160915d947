#include "Platform/RepeatingTimer.h"

#include "Platform/MainQueue.h"

#include <cstdint>
#include <mutex>

namespace quorvia {

struct RepeatingTimer::State {
    std::mutex mutex;
    // Guarded by mutex. Each start() opens a generation; ticks of an older one do nothing.
    std::uint64_t generation = 0;
    bool running = false;
    std::function<void()> fn;
};

namespace {

void scheduleTick(const std::shared_ptr<RepeatingTimer::State>& state, std::uint64_t generation, double interval,
                  double due)
{
    std::weak_ptr<RepeatingTimer::State> weak = state;
    mainQueue().after(due - mainQueue().now(), [weak, generation, interval, due] {
        auto state = weak.lock();
        if (!state)
            return;
        std::function<void()> fn;
        {
            std::lock_guard lock(state->mutex);
            if (!state->running || state->generation != generation)
                return;
            fn = state->fn;
        }
        // The next tick is armed after the block and only while this generation still runs: a
        // block that stops the timer leaves nothing armed, so a resting timer costs no wakeup.
        auto armNext = [&] {
            {
                std::lock_guard lock(state->mutex);
                if (!state->running || state->generation != generation)
                    return;
            }
            const double now = mainQueue().now();
            double next = due + interval;
            if (next <= now)
                next = now + interval;
            scheduleTick(state, generation, interval, next);
        };
        try {
            fn();
        } catch (...) {
            armNext();
            throw;
        }
        armNext();
    });
}

}  // namespace

RepeatingTimer::RepeatingTimer(double interval, std::function<void()> fn)
    : interval_(interval > 0 ? interval : 0.001), state_(std::make_shared<State>())
{
    state_->fn = std::move(fn);
}

RepeatingTimer::~RepeatingTimer()
{
    stop();
}

void RepeatingTimer::start()
{
    std::uint64_t generation;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running)
            return;
        state_->running = true;
        generation = ++state_->generation;
    }
    scheduleTick(state_, generation, interval_, mainQueue().now() + interval_);
}

void RepeatingTimer::stop()
{
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    ++state_->generation;
}

bool RepeatingTimer::isRunning() const
{
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

}  // namespace quorvia
