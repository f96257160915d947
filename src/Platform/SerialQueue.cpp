/*
 * Gives each queue a detached thread that takes tasks from the front of a list. The list, its lock
 * and the stop flags live in a Core owned jointly by the queue object and the thread, so the
 * thread can outlive the object. Immediate and delayed tasks both enter through Core::enqueue,
 * which counts them as background activity until they have run and their captures are gone.
 * Destruction refuses new tasks, lets the queued ones run and waits for the thread, except when it
 * happens on that thread.
 */
#include "Platform/SerialQueue.h"

#include "Platform/Error.h"
#include "Platform/Log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>

#include <pthread.h>

namespace quorvia {

struct SerialQueue::Core {
    explicit Core(std::string queueName) : name(std::move(queueName)) {}

    const std::string name;
    // Cleared when destruction begins, so tasks still draining get null from current() rather than
    // a dangling pointer.
    std::atomic<const SerialQueue*> owner{nullptr};

    std::mutex mutex;
    std::condition_variable wakeup;
    // Guarded by mutex:
    std::deque<std::function<void()>> tasks;
    // Once set, enqueue refuses new tasks; those already in the list still run.
    bool stopping = false;
    bool finished = false;  // the thread has left

    bool enqueue(std::function<void()> fn)
    {
        // Counted before the worker can see it, so the count never dips below the truth.
        BackgroundActivity::begin();
        {
            std::lock_guard lock(mutex);
            if (stopping) {
                BackgroundActivity::end();
                return false;
            }
            tasks.push_back(std::move(fn));
        }
        wakeup.notify_one();
        return true;
    }
};

namespace {

// Tells the destructor and current() which queue's thread they are on; null on other threads.
thread_local SerialQueue::Core* runningCore = nullptr;

void runQueue(std::shared_ptr<SerialQueue::Core> core)
{
    // Linux thread names hold 15 characters.
    pthread_setname_np(pthread_self(), core->name.substr(0, 15).c_str());
    runningCore = core.get();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(core->mutex);
            core->wakeup.wait(lock, [&] { return core->stopping || !core->tasks.empty(); });
            // Only an empty list ends the thread, so a stop request with tasks left keeps the loop
            // going until they have run.
            if (core->tasks.empty()) {
                core->finished = true;
                core->wakeup.notify_all();
                return;
            }
            task = std::move(core->tasks.front());
            core->tasks.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            QV_LOG_ERROR(kLogContextCore, "Uncaught exception on queue {}: {}", core->name, e.what());
            // A failing task ends the process; the catch exists to log the queue and message
            // first.
            std::terminate();
        }
        task = nullptr;  // captures die on the queue, before the task stops counting
        BackgroundActivity::end();
    }
}

}  // namespace

SerialQueue::SerialQueue(std::string name) : core_(std::make_shared<Core>(std::move(name)))
{
    // Stored before the thread starts, so the first task already sees its queue as current.
    core_->owner.store(this);
    std::thread(runQueue, core_).detach();
}

SerialQueue::~SerialQueue()
{
    core_->owner.store(nullptr);
    std::unique_lock lock(core_->mutex);
    core_->stopping = true;
    // Worker and destructor wait on the same condition variable, hence notify_all here and at the
    // thread's end.
    core_->wakeup.notify_all();
    // Waiting here would block the very thread that has to set `finished`.
    if (runningCore == core_.get())
        return;  // destroyed by one of its own tasks: the thread finishes the queue on its own
    core_->wakeup.wait(lock, [&] { return core_->finished; });
}

const std::string& SerialQueue::name() const
{
    return core_->name;
}

void SerialQueue::async(std::function<void()> fn)
{
    enqueue(std::move(fn));
}

void SerialQueue::after(double seconds, std::function<void()> fn)
{
    // A pending timer must not keep the queue alive: if the queue has gone or is stopping when it
    // fires, `fn` is dropped silently.
    std::weak_ptr<Core> weak = core_;
    mainQueue().after(seconds, [weak, fn = std::move(fn)]() mutable {
        if (auto core = weak.lock())
            core->enqueue(std::move(fn));
    });
}

void SerialQueue::enqueue(std::function<void()> fn)
{
    if (!core_->enqueue(std::move(fn)))
        QV_LOG_WARN(kLogContextCore, "Queue {} is shutting down; task dropped", core_->name);
}

void SerialQueue::checkSyncAllowed() const
{
    const auto& chain = detail::currentSyncChain();
    if (isCurrent() || std::find(chain.begin(), chain.end(), this) != chain.end())
        detail::refuseSync("queue " + core_->name);
}

const SerialQueue* SerialQueue::current()
{
    return runningCore ? runningCore->owner.load() : nullptr;
}

}  // namespace quorvia
