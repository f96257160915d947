/*
 * Takes one request from suspended to completed and delivers its callbacks in order. resume()
 * hands the task to HttpEngine, whose reports arrive in the did... methods; those with something
 * to deliver pass it to enqueue(). At most one drain() empties the queue at a time, which keeps
 * the order even on a concurrent executor. didFinish() queues the closing step, covering the
 * downloaded file, the observers, the session and the completion. The task's mutex is released
 * before the engine, the executor or a callback is called.
 */
#include "Platform/Http/HttpTask.h"

#include "Platform/Http/HttpEngine.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/MainQueue.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <utility>

namespace quorvia {

namespace {

// Shared by all sessions, because the engine is told to cancel by identifier alone.
std::atomic<uint64_t> nextTaskIdentifier{1};

struct FinishedObservers {
    std::mutex mutex;
    std::map<uint64_t, HttpTask::FinishedObserver> observers;
    uint64_t nextToken = 1;
};

FinishedObservers& finishedObservers()
{
    // Allocated once and never destroyed, so tasks that finish during process exit still find a
    // valid registry.
    static auto* observers = new FinishedObservers();
    return *observers;
}

}  // namespace

HttpTask::HttpTask(HttpTaskKind kind, HttpRequest request, Options options, HttpCompletionExecutor executor,
                   std::weak_ptr<HttpSession> session, HttpTransferCallbacks callbacks, Completion completion)
    : identifier_(nextTaskIdentifier++),
      kind_(kind),
      request_(std::move(request)),
      options_(std::move(options)),
      executor_(std::move(executor)),
      session_(std::move(session)),
      callbacks_(std::move(callbacks)),
      completion_(std::move(completion))
{
}

HttpTask::~HttpTask() = default;

HttpRequest HttpTask::currentRequest() const
{
    // request_ is const and can be copied without the lock; only the response needs it.
    HttpRequest current = request_;
    std::lock_guard lock(mutex_);
    if (response_ && !response_->url.empty()) {
        current.url = response_->url;
    }
    return current;
}

std::optional<HttpResponse> HttpTask::response() const
{
    std::lock_guard lock(mutex_);
    return response_;
}

HttpTaskState HttpTask::state() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<Error> HttpTask::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

std::string HttpTask::description() const
{
    return fmt::format("<HttpTask {}: {}>", identifier_, request_.description());
}

void HttpTask::resume()
{
    {
        std::lock_guard lock(mutex_);
        // Only the first call has an effect, and a cancelled task cannot be started again.
        if (state_ != HttpTaskState::Suspended) {
            return;
        }
        state_ = HttpTaskState::Running;
        // A request in flight is background work: a virtual clock waits for its answer.
        countedAsBackground_ = true;
        // Paired with the end() in didFinish() through countedAsBackground_; both happen before
        // the engine can report anything.
        BackgroundActivity::begin();
    }
    HttpEngine::shared().start(shared_from_this());
}

void HttpTask::cancel()
{
    bool wasSuspended = false;
    {
        std::lock_guard lock(mutex_);
        if (state_ == HttpTaskState::Completed || state_ == HttpTaskState::Canceling) {
            return;
        }
        // A suspended task is unknown to the engine, so it has to be finished here. The state is
        // already Canceling by then, which makes a second cancel() or a resume() return early.
        wasSuspended = state_ == HttpTaskState::Suspended;
        state_ = HttpTaskState::Canceling;
    }
    if (wasSuspended) {
        didFinish({}, {}, makeURLError(kURLErrorCancelled, request_.url));
        return;
    }
    HttpEngine::shared().cancel(identifier_);
}

void HttpTask::didReceiveResponse(HttpResponse response)
{
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
}

void HttpTask::didSendBodyData(int64_t bytes, int64_t total, int64_t expected)
{
    // The total is a running sum, so it replaces the old value instead of being added.
    bytesSent_ = total;
    std::unique_lock lock(mutex_);
    // Copied under the lock because didFinish() moves the callbacks out. Progress reported after
    // that finds an empty callback and is not delivered.
    auto callback = callbacks_.didSendBodyData;
    lock.unlock();
    if (callback) {
        enqueue([self = shared_from_this(), callback = std::move(callback), bytes, total, expected] {
            callback(self, bytes, total, expected);
        });
    }
}

void HttpTask::didWriteData(int64_t bytes, int64_t total, int64_t expected)
{
    bytesReceived_ = total;
    std::unique_lock lock(mutex_);
    auto callback = callbacks_.didWriteData;
    lock.unlock();
    if (callback) {
        enqueue([self = shared_from_this(), callback = std::move(callback), bytes, total, expected] {
            callback(self, bytes, total, expected);
        });
    }
}

std::string HttpTask::bodyMD5() const
{
    std::lock_guard lock(mutex_);
    return bodyMD5_;
}

void HttpTask::didFinish(std::string body, std::string downloadLocation, std::optional<Error> error, std::string bodyMD5)
{
    HttpTransferCallbacks callbacks;
    Completion completion;
    bool counted = false;
    {
        std::lock_guard lock(mutex_);
        // Visible at once, so state() can return Completed while callbacks are still queued.
        state_ = HttpTaskState::Completed;
        bodyMD5_ = std::move(bodyMD5);
        counted = std::exchange(countedAsBackground_, false);
        error_ = error;
        callbacks = std::move(callbacks_);
        completion = std::move(completion_);
        // Moving from a std::function leaves its content unspecified; the explicit reset ensures
        // that captured objects, perhaps this very task, are let go.
        callbacks_ = {};
        completion_ = nullptr;
    }
    enqueue([self = shared_from_this(), body = std::move(body), location = std::move(downloadLocation),
             error = std::move(error), callbacks = std::move(callbacks), completion = std::move(completion), counted] {
        // The destructor runs after every callback below, so a request started by the completion
        // is counted before this one stops counting.
        struct EndOfActivity {
            bool counted;
            ~EndOfActivity()
            {
                if (counted) {
                    BackgroundActivity::end();
                }
            }
        } endOfActivity{counted};
        if (!location.empty()) {
            if (!error && callbacks.didFinishDownloading) {
                callbacks.didFinishDownloading(self, location);
            }
            std::error_code ignored;
            // After an error the file is deleted without having been offered. If the callee moved
            // it away there is nothing to remove, and the error_code overload does not throw.
            std::filesystem::remove(location, ignored);
        }
        notifyFinished(self, body);
        if (auto session = self->session_.lock()) {
            session->taskDidComplete(self->identifier_);
        }
        if (completion) {
            completion(self, body, error);
        }
        if (callbacks.didComplete) {
            callbacks.didComplete(self, body, error);
        }
    });
}

void HttpTask::enqueue(std::function<void()> work)
{
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
        // With a drain under way, adding to the queue is enough. If three reports arrive during
        // one callback, the executor is not called again; the running drain picks up all three.
        if (draining_) {
            return;
        }
        draining_ = true;
    }
    // Called without the lock, as an executor may run drain() inline.
    executor_([self = shared_from_this()] { self->drain(); });
}

void HttpTask::drain()
{
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            // The empty check and the reset of draining_ share one lock, so work added
            // concurrently is either seen by this loop or schedules a new drain.
            if (pending_.empty()) {
                draining_ = false;
                return;
            }
            work = std::move(pending_.front());
            pending_.pop_front();
        }
        work();
    }
}

uint64_t HttpTask::addFinishedObserver(FinishedObserver observer)
{
    auto& registry = finishedObservers();
    std::lock_guard lock(registry.mutex);
    const uint64_t token = registry.nextToken++;
    registry.observers.emplace(token, std::move(observer));
    return token;
}

// A notifyFinished() already under way has its own copy and may still call the observer
// afterwards.
void HttpTask::removeFinishedObserver(uint64_t token)
{
    auto& registry = finishedObservers();
    std::lock_guard lock(registry.mutex);
    registry.observers.erase(token);
}

void HttpTask::notifyFinished(const HttpTaskPtr& task, const std::string& responseData)
{
    // Observers are copied and called in order of registration without the lock, so they may add
    // or remove observers themselves.
    std::vector<FinishedObserver> observers;
    {
        auto& registry = finishedObservers();
        std::lock_guard lock(registry.mutex);
        for (const auto& [token, observer] : registry.observers) {
            observers.push_back(observer);
        }
    }
    for (const auto& observer : observers) {
        observer(task, responseData);
    }
}

}  // namespace quorvia
