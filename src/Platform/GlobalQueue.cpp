/*
 * Runs tasks on detached worker threads that share one queue, lock and condition variable. A new
 * task goes to an idle worker if one is left over, else to a new thread, else it waits until a
 * worker comes back for it. Workers that find nothing to do for kIdleThreadLifetime end
 * themselves.
 */
#include "Platform/GlobalQueue.h"

#include "Platform/Log.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>

#include <pthread.h>

namespace quorvia {

namespace {
constexpr auto kIdleThreadLifetime = std::chrono::seconds(10);
}

struct GlobalQueue::Pool {
    std::mutex mutex;
    std::condition_variable wakeup;
    // Guarded by mutex:
    std::deque<std::function<void()>> tasks;
    std::size_t threads = 0;
    std::size_t idle = 0;

    void add(std::function<void()> fn)
    {
        BackgroundActivity::begin();
        std::unique_lock lock(mutex);
        tasks.push_back(std::move(fn));
        // A notified worker counts as idle until it has the lock, so the earlier waiting tasks are
        // set against the idle count: with one idle worker and two tasks queued, 1 > 1 fails and a
        // thread is added.
        if (idle > tasks.size() - 1) {
            lock.unlock();
            wakeup.notify_one();
            return;
        }
        if (threads < kMaxThreads) {
            ++threads;
            std::thread([this] { work(); }).detach();
        }
    }

    void work()
    {
        pthread_setname_np(pthread_self(), "GlobalQueue");
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            // The condition is tested once more at the timeout, so a worker does not leave while a
            // task is queued.
            bool woke = wakeup.wait_for(lock, kIdleThreadLifetime, [&] { return !tasks.empty(); });
            --idle;
            if (!woke) {
                --threads;
                return;
            }
            auto task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            try {
                task();
            } catch (const std::exception& e) {
                QV_LOG_ERROR(kLogContextCore, "Uncaught exception on the global queue: {}", e.what());
                std::terminate();
            }
            // Frees what the task captured before the activity counts as ended, and outside the
            // lock.
            task = nullptr;
            BackgroundActivity::end();
            lock.lock();
        }
    }
};

void GlobalQueue::async(std::function<void()> fn)
{
    pool_->add(std::move(fn));
}

void GlobalQueue::after(double seconds, std::function<void()> fn)
{
    Pool* pool = pool_;
    mainQueue().after(seconds, [pool, fn = std::move(fn)]() mutable { pool->add(std::move(fn)); });
}

GlobalQueue& globalQueue()
{
    // Never destroyed: detached workers may still run while the process exits.
    static GlobalQueue* queue = new GlobalQueue(new GlobalQueue::Pool);
    return *queue;
}

}  // namespace quorvia
