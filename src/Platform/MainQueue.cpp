/*
 * Routes main-queue work to an exchangeable backend and keeps track of which thread counts as
 * main. Posts, timers and waits fetch the current backend under the lock but call it after the
 * lock is released. Each thread also carries a chain of those waiting synchronously for its
 * present task; a synchronous call onto the main thread looks there first and throws where it
 * would deadlock.
 */
#include "Platform/MainQueue.h"

#include "Platform/Error.h"
#include "Platform/RunLoopMainQueue.h"
#include "Platform/SerialQueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

namespace quorvia {

namespace {

// Static initialisation runs on the thread that starts the process.
std::atomic<std::thread::id> mainThreadId{std::this_thread::get_id()};
std::atomic<int> backgroundCount{0};
// Only its address matters: it stands for the main thread in a SyncChain, next to the addresses of
// serial queues.
const char mainToken = 0;
// How often a wait that cannot run the loop looks again.
constexpr auto kServePoll = std::chrono::milliseconds(2);

}  // namespace

bool MainQueueBackend::serveUntil(const std::function<bool()>& done, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
    while (!done()) {
        // Asked once more after the deadline, since the condition may have come true during the
        // last sleep.
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(kServePoll);
    }
    return true;
}

void MainQueue::async(std::function<void()> fn)
{
    backend()->post(std::move(fn));
}

void MainQueue::after(double seconds, std::function<void()> fn)
{
    backend()->postAfter(std::max(0.0, seconds), std::move(fn));
}

double MainQueue::now() const
{
    return backend()->now();
}

bool MainQueue::serveUntil(const std::function<bool()>& done, double seconds)
{
    return backend()->serveUntil(done, seconds);
}

std::shared_ptr<MainQueueBackend> MainQueue::setBackend(std::shared_ptr<MainQueueBackend> backend)
{
    std::lock_guard lock(mutex_);
    // The old backend leaves through the return value, so it cannot be destroyed while the lock is
    // held. After a null backend, the next use makes the default one.
    std::swap(backend_, backend);
    return backend;
}

std::shared_ptr<MainQueueBackend> MainQueue::backend() const
{
    std::lock_guard lock(mutex_);
    if (!backend_) {
        // Nobody installed an event loop yet: a real-clock run loop on the process's main
        // thread holds the work until someone runs it.
        auto previousMain = mainThreadId.load();
        // Making the run loop declares the calling thread as main. The first use may come from a
        // worker, so the earlier main thread is put back afterwards.
        backend_ = std::make_shared<RunLoopMainQueue>(RunLoopMainQueue::Clock::Real);
        mainThreadId.store(previousMain);
    }
    return backend_;
}

MainQueue& mainQueue()
{
    static MainQueue* queue = new MainQueue;  // never destroyed: threads may post during exit
    return *queue;
}

void setMainThread(std::thread::id id)
{
    mainThreadId.store(id);
}

bool isMainThread()
{
    return std::this_thread::get_id() == mainThreadId.load();
}

void assertMain(const char* function)
{
    if (!isMainThread())
        throw QVException(kQVIllegalInvocationException, fmt::format("{} must be called on the main thread", function));
}

void onMain(std::function<void()> fn)
{
    // Work run at once here overtakes anything already waiting in the queue.
    if (isMainThread()) {
        fn();
        return;
    }
    mainQueue().async(std::move(fn));
}

void BackgroundActivity::begin()
{
    // Needs a matching end(), or the count stays above zero and the virtual clock stands still.
    backgroundCount.fetch_add(1);
}

void BackgroundActivity::end()
{
    backgroundCount.fetch_sub(1);
}

int BackgroundActivity::count()
{
    return backgroundCount.load();
}

namespace detail {

const void* mainThreadToken()
{
    return &mainToken;
}

SyncChain& currentSyncChain()
{
    thread_local SyncChain chain;
    return chain;
}

SyncChain chainForSyncFromHere()
{
    // If queue A waits for a task on B, that task has the chain [A]; when it makes a synchronous
    // call in turn, it hands on [A, B].
    SyncChain chain = currentSyncChain();
    if (isMainThread())
        chain.push_back(mainThreadToken());
    else if (auto* queue = SerialQueue::current())
        chain.push_back(queue);
    return chain;
}

// The thread's chain is set aside for the length of one task and put back by the destructor, so
// nested scopes must end in reverse order.
SyncChainScope::SyncChainScope(SyncChain chain) : saved_(std::move(currentSyncChain()))
{
    currentSyncChain() = std::move(chain);
}

SyncChainScope::~SyncChainScope()
{
    currentSyncChain() = std::move(saved_);
}

void refuseSync(const std::string& target)
{
    throw QVException(kQVIllegalInvocationException,
                      fmt::format("a synchronous call onto {} from work it is waiting for would never return", target));
}

void checkSyncOnMainAllowed()
{
    // When the main thread waits for a task on a queue, that task's chain holds the main token. A
    // syncOnMain from it is refused although it runs on another thread.
    const auto& chain = currentSyncChain();
    if (isMainThread() || std::find(chain.begin(), chain.end(), mainThreadToken()) != chain.end())
        refuseSync("the main thread");
}

}  // namespace detail

}  // namespace quorvia
