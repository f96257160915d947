/*
 * Runs completions on four detached threads that take work from one queue in the order of posting.
 * The executors handed out hold no state of their own and all post into this one pool, which is
 * built on the first post. Work that blocks occupies one of the four threads meanwhile.
 */
#include "Platform/Http/HttpCompletionPool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvia {

namespace {

class CompletionPool {
public:
    static CompletionPool& shared()
    {
        // Never destroyed: completions may still be posted while the process exits.
        static auto* pool = new CompletionPool(4);
        return *pool;
    }

    void post(std::function<void()> work)
    {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        // Notified after the lock is released, so the woken thread does not run into it.
        available_.notify_one();
    }

private:
    explicit CompletionPool(unsigned threads)
    {
        for (unsigned i = 0; i < threads; ++i) {
            std::thread([this] { run(); }).detach();
        }
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "completion.queue");
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                available_.wait(lock, [this] { return !queue_.empty(); });
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs without the lock, so posting and the other threads go on. An exception leaving
            // the work would end the process.
            work();
        }
    }

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace

HttpCompletionExecutor makeConcurrentCompletionQueue()
{
    return [](std::function<void()> work) { CompletionPool::shared().post(std::move(work)); };
}

}  // namespace quorvia
