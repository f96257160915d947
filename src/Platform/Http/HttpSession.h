#pragma once

#include "Platform/Error.h"
#include "Platform/Http/HttpRequestSerializer.h"
#include "Platform/Http/HttpResponseSerializer.h"
#include "Platform/Http/HttpTask.h"
#include "Platform/Http/HttpTypes.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvia {

enum class HttpRedirectPolicy { Follow, Refuse };

struct HttpSessionConfiguration {
    // Seconds a request may go without any progress before it fails with kURLErrorTimedOut.
    double timeoutInterval = 60;
    // Refuse: a redirect answer is not followed; the task completes with the redirect itself.
    HttpRedirectPolicy redirects = HttpRedirectPolicy::Follow;
    // A PEM file of certificates trusted besides the system's (test services); verification
    // itself is never switched off.
    std::string additionalCAFile;
    // Where callbacks run; empty: a concurrent "completion.queue" of the session's own on the
    // global queue's threads. Callbacks of one task keep their order on any executor.
    HttpCompletionExecutor completionExecutor;
};

// A set of requests sharing a base address, serialisers, transport settings and a completion
// executor. Requests with parameters are relative to the base address; their answers pass the
// response serialiser. Download and upload tasks report progress through callbacks. Thread-safe.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    using Success = std::function<void(const HttpTaskPtr&, const nlohmann::json& responseObject)>;
    using Failure = std::function<void(const HttpTaskPtr&, const Error&)>;

    static std::shared_ptr<HttpSession> create(std::string baseURL, HttpSessionConfiguration configuration = {});
    ~HttpSession();

    const std::string& baseURL() const { return baseURL_; }
    const HttpSessionConfiguration& configuration() const { return configuration_; }
    const HttpCompletionExecutor& completionExecutor() const { return configuration_.completionExecutor; }

    // Form fields by default; the JSON one for the service's API.
    std::shared_ptr<HttpRequestSerializer> requestSerializer() const;
    void setRequestSerializer(std::shared_ptr<HttpRequestSerializer> serializer);
    std::shared_ptr<HttpResponseSerializer> responseSerializer() const;
    void setResponseSerializer(std::shared_ptr<HttpResponseSerializer> serializer);

    // The absolute address of a path relative to the base address.
    std::string urlForPath(const std::string& path) const;

    // Started at once. Parameters become the query (GET, DELETE) or the body (POST, PUT).
    // Exactly one of the callbacks runs, on the completion executor (of the session, or the one
    // given to dataTask).
    HttpTaskPtr GET(const std::string& path, const nlohmann::json& parameters, Success success, Failure failure);
    HttpTaskPtr POST(const std::string& path, const nlohmann::json& parameters, Success success, Failure failure);
    HttpTaskPtr PUT(const std::string& path, const nlohmann::json& parameters, Success success, Failure failure);
    HttpTaskPtr DELETE(const std::string& path, const nlohmann::json& parameters, Success success, Failure failure);
    HttpTaskPtr dataTask(const std::string& method, const std::string& path, const nlohmann::json& parameters,
                         Success success, Failure failure, HttpCompletionExecutor executor = {});

    // Created suspended: call `resume()`. The body goes to a new file in `folder`.
    HttpTaskPtr downloadTask(HttpRequest request, const std::string& folder, HttpTransferCallbacks callbacks);
    // Created suspended: call `resume()`. The request's multipart form is streamed from disk.
    HttpTaskPtr uploadTask(HttpRequest request, HttpTransferCallbacks callbacks);

    // Cancels every task of the session (they fail with kURLErrorCancelled) and refuses new ones,
    // which complete at once with the same error.
    void invalidateAndCancel();
    bool isInvalidated() const;
    std::vector<HttpTaskPtr> tasks() const;

    std::string description() const;

protected:
    HttpSession(std::string baseURL, HttpSessionConfiguration configuration);

private:
    friend class HttpTask;

    HttpTaskPtr makeTask(HttpTaskKind kind, HttpRequest request, std::string folder, HttpTransferCallbacks callbacks,
                         std::function<void(const HttpTaskPtr&, const std::string&, const std::optional<Error>&)> completion,
                         HttpCompletionExecutor executor = {});
    void failWithoutRequest(Error error, Failure failure);
    void taskDidComplete(uint64_t taskIdentifier);

    const std::string baseURL_;
    HttpSessionConfiguration configuration_;
    std::shared_ptr<const std::string> extraCertificates_;

    mutable std::mutex mutex_;  // guards the fields below
    std::shared_ptr<HttpRequestSerializer> requestSerializer_;
    std::shared_ptr<HttpResponseSerializer> responseSerializer_;
    std::map<uint64_t, std::weak_ptr<HttpTask>> tasks_;
    bool invalidated_ = false;
};

}  // namespace quorvia
