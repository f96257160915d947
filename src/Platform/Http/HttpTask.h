#pragma once

#include "Platform/Error.h"
#include "Platform/Http/HttpTypes.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvia {

class HttpTask;
class HttpSession;
using HttpTaskPtr = std::shared_ptr<HttpTask>;

enum class HttpTaskKind { Data, Download, Upload };
enum class HttpTaskState { Suspended, Running, Canceling, Completed };

// What a download or upload task reports, each on the session's completion executor and, for
// one task, in this order: progress, then (downloads) the finished file, then completion.
struct HttpTransferCallbacks {
    std::function<void(const HttpTaskPtr&, int64_t bytesSent, int64_t totalBytesSent, int64_t totalBytesExpected)>
        didSendBodyData;
    // totalBytesExpected is -1 when the answer announces no length.
    std::function<void(const HttpTaskPtr&, int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalBytesExpected)>
        didWriteData;
    // The answer's body is complete in this file, whatever its status. The file is removed after
    // the call unless the callee moved it away.
    std::function<void(const HttpTaskPtr&, const std::string& location)> didFinishDownloading;
    // The transport's error, or none when an answer arrived (its status is in `task->response()`).
    // Uploads receive the answer's body; downloads an empty text.
    std::function<void(const HttpTaskPtr&, const std::string& responseData, const std::optional<Error>&)> didComplete;
};

// One request in flight. Made by an `HttpSession`; thread-safe.
class HttpTask : public std::enable_shared_from_this<HttpTask> {
public:
    ~HttpTask();

    uint64_t taskIdentifier() const { return identifier_; }
    HttpTaskKind kind() const { return kind_; }
    const HttpRequest& originalRequest() const { return request_; }
    // The request as last sent: the address changes when a redirect is followed.
    HttpRequest currentRequest() const;
    std::optional<HttpResponse> response() const;
    HttpTaskState state() const;
    // The transport's error once completed (cancellation included); refused answers are not errors here.
    std::optional<Error> error() const;
    int64_t countOfBytesSent() const { return bytesSent_.load(); }
    int64_t countOfBytesReceived() const { return bytesReceived_.load(); }
    // A download's MD5 (lower-case hex) of the final answer's body, taken as it was written to
    // its file; empty before completion and for other tasks.
    std::string bodyMD5() const;

    // Starts a suspended task. Tasks of GET/POST/PUT/DELETE start at once.
    void resume();
    // Ends the task with kURLErrorCancelled (-999) unless it has already completed.
    void cancel();

    // "<HttpTask 7: GET https://host/path>" with secrets redacted.
    std::string description() const;

    // Observers of every finished task of every session, with the answer's raw body (empty for
    // downloads). They run on the task's completion executor before its completion callback.
    using FinishedObserver = std::function<void(const HttpTaskPtr&, const std::string& responseData)>;
    static uint64_t addFinishedObserver(FinishedObserver observer);
    static void removeFinishedObserver(uint64_t token);
    // Also called by owners of download tasks that hand a downloaded body to the observers.
    static void notifyFinished(const HttpTaskPtr& task, const std::string& responseData);

private:
    friend class HttpSession;
    friend class HttpEngine;

    using Completion = std::function<void(const HttpTaskPtr&, const std::string& body, const std::optional<Error>&)>;

    struct Options {
        double idleTimeout = 60;
        bool followRedirects = true;
        std::shared_ptr<const std::string> extraCertificates;  // PEM, trusted besides the system's
        std::string downloadFolder;
    };

    HttpTask(HttpTaskKind kind, HttpRequest request, Options options, HttpCompletionExecutor executor,
             std::weak_ptr<HttpSession> session, HttpTransferCallbacks callbacks, Completion completion);

    // Called by the engine on its thread.
    void didReceiveResponse(HttpResponse response);
    void didSendBodyData(int64_t bytes, int64_t total, int64_t expected);
    void didWriteData(int64_t bytes, int64_t total, int64_t expected);
    void didFinish(std::string body, std::string downloadLocation, std::optional<Error> error,
                   std::string bodyMD5 = {});

    // Runs `work` on the executor after every earlier callback of this task.
    void enqueue(std::function<void()> work);
    void drain();

    const uint64_t identifier_;
    const HttpTaskKind kind_;
    const HttpRequest request_;
    const Options options_;
    const HttpCompletionExecutor executor_;
    const std::weak_ptr<HttpSession> session_;

    std::atomic<int64_t> bytesSent_{0};
    std::atomic<int64_t> bytesReceived_{0};

    mutable std::mutex mutex_;  // guards the fields below
    HttpTaskState state_ = HttpTaskState::Suspended;
    bool countedAsBackground_ = false;
    std::optional<HttpResponse> response_;
    std::optional<Error> error_;
    std::string bodyMD5_;
    HttpTransferCallbacks callbacks_;  // released once completed
    Completion completion_;            // released once completed
    std::deque<std::function<void()>> pending_;
    bool draining_ = false;
};

}  // namespace quorvia
