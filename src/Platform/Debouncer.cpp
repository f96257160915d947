#include "Platform/Debouncer.h"

#include "Platform/MainQueue.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace quorvia {

struct Debouncer::State {
    struct Entry {
        std::uint64_t generation = 0;
        std::function<void()> fn;
        // The main-queue backend holding the armed run; a run armed on a backend since replaced
        // never fires, so the entry counts as gone.
        std::weak_ptr<MainQueueBackend> backend;
        // On the main queue's clock: when the run is due, and when its armed timer fires. A
        // debounce that only moves the run later keeps the timer, which arms again for the rest.
        double due = 0;
        double fires = 0;
    };

    std::mutex mutex;
    // Guarded by mutex: the pending run of each key; a run whose generation no longer matches
    // its entry was cancelled or re-armed.
    std::map<std::string, Entry> pending;
    std::uint64_t nextGeneration = 0;
};

namespace {

void arm(const std::shared_ptr<Debouncer::State>& state, const std::string& key, std::uint64_t generation,
         double seconds)
{
    std::weak_ptr<Debouncer::State> weak = state;
    mainQueue().after(seconds, [weak, key, generation] {
        auto state = weak.lock();
        if (!state)
            return;
        std::function<void()> fn;
        double rest = 0;
        {
            std::lock_guard lock(state->mutex);
            auto it = state->pending.find(key);
            if (it == state->pending.end() || it->second.generation != generation)
                return;
            const double now = mainQueue().now();
            if (it->second.due > now) {
                rest = it->second.due - now;
                it->second.fires = it->second.due;
            } else {
                fn = std::move(it->second.fn);
                state->pending.erase(it);
            }
        }
        if (fn)
            fn();
        else
            arm(state, key, generation, rest);
    });
}

}  // namespace

Debouncer::Debouncer() : state_(std::make_shared<State>()) {}

Debouncer::~Debouncer()
{
    cancelAll();
}

Debouncer& Debouncer::shared()
{
    static Debouncer* instance = new Debouncer;
    return *instance;
}

void Debouncer::debounce(const std::string& key, double seconds, std::function<void()> fn)
{
    std::uint64_t generation;
    {
        std::lock_guard lock(state_->mutex);
        const auto backend = mainQueue().backend();
        const double due = mainQueue().now() + seconds;
        // A burst keeps one timer per key: a later run only moves its due time.
        auto it = state_->pending.find(key);
        if (it != state_->pending.end() && it->second.backend.lock() == backend && it->second.fires <= due) {
            it->second.fn = std::move(fn);
            it->second.due = due;
            return;
        }
        generation = ++state_->nextGeneration;
        state_->pending[key] = State::Entry{generation, std::move(fn), backend, due, due};
    }
    arm(state_, key, generation, seconds);
}

void Debouncer::throttle(const std::string& key, double seconds, std::function<void()> fn)
{
    std::uint64_t generation;
    {
        std::lock_guard lock(state_->mutex);
        auto backend = mainQueue().backend();
        auto it = state_->pending.find(key);
        if (it != state_->pending.end() && it->second.backend.lock() == backend) {
            it->second.fn = std::move(fn);
            return;
        }
        generation = ++state_->nextGeneration;
        state_->pending[key] = State::Entry{generation, std::move(fn), backend};
    }
    arm(state_, key, generation, seconds);
}

void Debouncer::cancel(const std::string& key)
{
    std::lock_guard lock(state_->mutex);
    state_->pending.erase(key);
}

void Debouncer::cancelAll()
{
    std::lock_guard lock(state_->mutex);
    state_->pending.clear();
}

bool Debouncer::isPending(const std::string& key) const
{
    auto backend = mainQueue().backend();
    std::lock_guard lock(state_->mutex);
    auto it = state_->pending.find(key);
    return it != state_->pending.end() && it->second.backend.lock() == backend;
}

}  // namespace quorvia
