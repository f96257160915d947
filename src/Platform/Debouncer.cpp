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
        {
            std::lock_guard lock(state->mutex);
            auto it = state->pending.find(key);
            if (it == state->pending.end() || it->second.generation != generation)
                return;
            fn = std::move(it->second.fn);
            state->pending.erase(it);
        }
        fn();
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
        generation = ++state_->nextGeneration;
        state_->pending[key] = State::Entry{generation, std::move(fn), mainQueue().backend()};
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
