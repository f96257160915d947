#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvia {

// Where main-queue work actually runs: an event loop of the application, or the run loop of
// the tests (see RunLoopMainQueue). Implementations must accept posts from any thread.
class MainQueueBackend {
public:
    virtual ~MainQueueBackend() = default;
    virtual void post(std::function<void()> fn) = 0;
    virtual void postAfter(double seconds, std::function<void()> fn) = 0;
    // Monotonic seconds; the clock behind every timer and `after` of this layer.
    virtual double now() const = 0;
    // Runs the loop's work (never input from the person) until `done` holds or `seconds` have
    // passed on the loop's clock, for a caller on the loop's own thread that must see work end
    // which needs the loop to end. Elsewhere it only waits. Answers `done()`.
    virtual bool serveUntil(const std::function<bool()>& done, double seconds);
};

// The main queue: every notification, timer and record of the mirror lives here.
class MainQueue {
public:
    void async(std::function<void()> fn);
    void after(double seconds, std::function<void()> fn);
    double now() const;
    // See MainQueueBackend::serveUntil.
    bool serveUntil(const std::function<bool()>& done, double seconds);

    // Returns the backend it replaces. Work posted to the old backend stays with it.
    std::shared_ptr<MainQueueBackend> setBackend(std::shared_ptr<MainQueueBackend> backend);
    std::shared_ptr<MainQueueBackend> backend() const;

private:
    mutable std::mutex mutex_;
    mutable std::shared_ptr<MainQueueBackend> backend_;  // guarded by mutex_; made lazily
};

MainQueue& mainQueue();

// The thread that counts as main. By default the thread that started the process; a backend
// that runs on another thread declares its own (the test run loop does so when made).
void setMainThread(std::thread::id id = std::this_thread::get_id());
bool isMainThread();
// Throws QVException kQVIllegalInvocationException when not on the main thread.
void assertMain(const char* function = __builtin_FUNCTION());

// Posts on the main thread, running `fn` at once when already there.
void onMain(std::function<void()> fn);

// Counts work running off the main queue (queued tasks of the serial and global queues, and
// anything holding a Scope, e.g. a request in flight). The virtual-clock run loop lets time
// pass only while the count is zero, so a test never jumps over a timer that real work would
// have beaten.
class BackgroundActivity {
public:
    static void begin();
    static void end();
    static int count();

    class Scope {
    public:
        Scope() { begin(); }
        ~Scope() { end(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
};

namespace detail {

// The queues (and the main thread) that wait synchronously for the task running on this
// thread. A sync onto any of them would wait for itself, so it is refused instead.
using SyncChain = std::vector<const void*>;
const void* mainThreadToken();
SyncChain& currentSyncChain();
// The chain a task posted synchronously from here inherits: ours plus where we run.
SyncChain chainForSyncFromHere();

class SyncChainScope {
public:
    explicit SyncChainScope(SyncChain chain);
    ~SyncChainScope();
    SyncChainScope(const SyncChainScope&) = delete;
    SyncChainScope& operator=(const SyncChainScope&) = delete;

private:
    SyncChain saved_;
};

[[noreturn]] void refuseSync(const std::string& target);
void checkSyncOnMainAllowed();

// The answer of a synchronous hop, from the thread that ran the work to the one waiting for it.
// The value or the exception is moved out under the lock, so that afterwards only the waiting
// thread holds it. An exception's reference count lives in the C++ runtime, which the race
// checker cannot see: had the running thread dropped the last reference after the waiting one
// read the exception, the free would read as a race.
template <class Result>
class SyncAnswer {
public:
    using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

    void give(std::optional<Value> value, std::exception_ptr error)
    {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            error_ = std::move(error);
            given_ = true;
        }
        givenChanged_.notify_all();
    }

    Result take()
    {
        std::optional<Value> value;
        std::exception_ptr error;
        {
            std::unique_lock lock(mutex_);
            givenChanged_.wait(lock, [this] { return given_; });
            value = std::move(value_);
            error = std::move(error_);
        }
        if (error)
            std::rethrow_exception(std::move(error));
        if constexpr (!std::is_void_v<Result>)
            return std::move(*value);
    }

private:
    std::mutex mutex_;
    std::condition_variable givenChanged_;
    bool given_ = false;                // guarded by mutex_
    std::optional<Value> value_;        // guarded by mutex_
    std::exception_ptr error_;          // guarded by mutex_
};

// The work of a synchronous hop, as posted. Dropped unrun (its queue ended first), it answers
// with a broken promise, as a packaged task would.
template <class Result, class F>
class SyncHop {
public:
    SyncHop(F&& fn, std::shared_ptr<SyncAnswer<Result>> answer)
        : fn_(std::in_place, std::forward<F>(fn)), answer_(std::move(answer))
    {
    }
    ~SyncHop()
    {
        if (answer_)
            answer_->give(std::nullopt, std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
    }
    SyncHop(const SyncHop&) = delete;
    SyncHop& operator=(const SyncHop&) = delete;

    void run()
    {
        auto answer = std::move(answer_);
        if (!answer)
            return;
        std::optional<typename SyncAnswer<Result>::Value> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<Result>)
                (*fn_)();
            else
                value.emplace((*fn_)());
        } catch (...) {
            error = std::current_exception();
        }
        // Given outside the handler, whose own reference to the exception has ended by now; the
        // work goes first, while what it points to on the waiting thread still stands.
        fn_.reset();
        answer->give(std::move(value), std::move(error));
    }

private:
    std::optional<std::decay_t<F>> fn_;
    std::shared_ptr<SyncAnswer<Result>> answer_;
};

// Posts `fn` through `post` and waits for its result (or exception).
template <class F, class Post>
auto syncThrough(F&& fn, Post&& post) -> std::invoke_result_t<std::decay_t<F>&>
{
    using Result = std::invoke_result_t<std::decay_t<F>&>;
    auto answer = std::make_shared<SyncAnswer<Result>>();
    auto hop = std::make_shared<SyncHop<Result, F>>(std::forward<F>(fn), answer);
    post([hop, chain = chainForSyncFromHere()]() mutable {
        SyncChainScope scope(std::move(chain));
        hop->run();
    });
    hop.reset();
    return answer->take();
}

}  // namespace detail

// Runs `fn` on the main thread and waits for its result (or exception). For worker threads
// only: called on the main thread, or from work the main thread is waiting for, it throws
// QVException kQVIllegalInvocationException instead of deadlocking.
template <class F>
auto syncOnMain(F&& fn) -> std::invoke_result_t<std::decay_t<F>&>
{
    detail::checkSyncOnMainAllowed();
    return detail::syncThrough(std::forward<F>(fn), [](std::function<void()> hop) { mainQueue().async(std::move(hop)); });
}

// Runs `fn` at once on the main thread, or there by syncOnMain from any other thread.
template <class F>
auto runOnMain(F&& fn) -> std::invoke_result_t<std::decay_t<F>&>
{
    if (isMainThread())
        return fn();
    return syncOnMain(std::forward<F>(fn));
}

}  // namespace quorvia
