#include "RefServer/LoadGenerator.h"

#include <chrono>
#include <stdexcept>

#include "RefServer/OtherUser.h"

namespace quorvia::refserver {
namespace {

constexpr double kMaxRate = 10000;

}  // namespace

void LoadGenerator::start(const LoadSettings& settings) {
    if (!(settings.rate > 0 && settings.rate <= kMaxRate)) throw std::invalid_argument("\"rate\" must be above 0 and at most 10000");
    if (settings.count < 0) throw std::invalid_argument("\"count\" must not be negative");
    if (settings.tenant.empty() && !settings.user.empty()) throw std::invalid_argument("a \"user\" needs its \"tenant\"");
    if (!settings.tenant.empty()) {
        std::lock_guard lock(stateMutex_);
        Tenant* tenant = state_.tenant(settings.tenant);
        if (tenant == nullptr) throw std::invalid_argument("tenant not found");
        if (!settings.user.empty() && tenant->users.count(settings.user) == 0) throw std::invalid_argument("user not found");
    }
    std::lock_guard control(controlMutex_);
    stopLocked();
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    performed_ = 0;
    running_ = true;
    thread_ = std::thread([this, settings] { run(settings); });
}

void LoadGenerator::stop() {
    std::lock_guard control(controlMutex_);
    stopLocked();
}

void LoadGenerator::stopLocked() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    running_ = false;
}

void LoadGenerator::run(LoadSettings settings) {
    using Clock = std::chrono::steady_clock;
    OtherUser user(settings.seed, settings.tenant, settings.user);
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / settings.rate));
    auto next = Clock::now() + interval;
    while (settings.count == 0 || performed_ < settings.count) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
        }
        // A slow round is caught up at once, so that the rate holds on average.
        next += interval;
        {
            std::lock_guard lock(stateMutex_);
            try {
                if (user.act(state_).is_null()) continue;  // no tenant or user to act in yet
                dirty_ = true;
            } catch (const std::exception&) {
                // A body that cannot be stored fails this change only; the next one is tried.
            }
        }
        ++performed_;
    }
    running_ = false;
}

}  // namespace quorvia::refserver
