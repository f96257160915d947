/*
 * Builds HTTP tasks from one base address and shared settings, and tracks them until they finish.
 * The verb methods go through dataTask, which serialises the request, folds both callbacks into
 * one completion and starts the task; downloads and uploads are handed out suspended. Both routes
 * meet in makeTask, which registers the task by identifier. Session and task refer to each other
 * weakly, so neither keeps the other alive, and a finishing task removes its own entry through
 * taskDidComplete. One mutex guards the serialisers, the task map and the invalidated flag; it
 * must be free whenever a task is cancelled.
 */
#include "Platform/Http/HttpSession.h"

#include "Platform/GlobalQueue.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpRedaction.h"
#include "Platform/Http/HttpURL.h"
#include "Platform/Log.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace quorvia {

namespace {

// Returns nullopt when the file cannot be opened; an empty file gives an empty string instead.
// Binary mode keeps the bytes unchanged.
std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// The configured certificates followed by the system's bundle, so that both are trusted.
std::shared_ptr<const std::string> loadCertificates(const std::string& additionalCAFile)
{
    // A null result means that there is nothing to add to the system's certificates.
    if (additionalCAFile.empty()) {
        return nullptr;
    }
    auto additional = readFile(additionalCAFile);
    if (!additional) {
        QV_LOG_ERROR(kLogContextCore, "Cannot read the CA file {}; only the system's certificates are trusted",
                     additionalCAFile);
        return nullptr;
    }
    // The newline keeps the last END line of this file apart from the first BEGIN line of the
    // bundle when the file does not end with one; PEM markers need lines of their own.
    std::string certificates = *additional + "\n";
    const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
    // cainfo is the default bundle path built into libcurl and may be null.
    if (version && version->cainfo) {
        if (auto system = readFile(version->cainfo)) {
            certificates += *system;
        }
    }
    return std::make_shared<const std::string>(std::move(certificates));
}

}  // namespace

std::shared_ptr<HttpSession> HttpSession::create(std::string baseURL, HttpSessionConfiguration configuration)
{
    // The constructor is protected, so std::make_shared cannot reach it. The session must be owned
    // by a shared_ptr because makeTask calls weak_from_this().
    return std::shared_ptr<HttpSession>(new HttpSession(std::move(baseURL), std::move(configuration)));
}

// The CA file is read once, here. Its path is taken from the configuration_ member, as the
// parameter has already been moved from; this relies on configuration_ being declared before
// extraCertificates_. The body ensures that completionExecutor is set, since makeTask and
// failWithoutRequest use it without a check.
HttpSession::HttpSession(std::string baseURL, HttpSessionConfiguration configuration)
    : baseURL_(std::move(baseURL)),
      configuration_(std::move(configuration)),
      extraCertificates_(loadCertificates(configuration_.additionalCAFile)),
      requestSerializer_(std::make_shared<HttpRequestSerializer>()),
      responseSerializer_(std::make_shared<HttpResponseSerializer>())
{
    if (!configuration_.completionExecutor) {
        // The session's own concurrent "completion.queue", served by the global pool.
        configuration_.completionExecutor = [](std::function<void()> work) { globalQueue().async(std::move(work)); };
    }
}

HttpSession::~HttpSession() = default;

std::shared_ptr<HttpRequestSerializer> HttpSession::requestSerializer() const
{
    // The caller gets its own shared_ptr, so a serialiser replaced meanwhile lives on until the
    // caller is done with it.
    std::lock_guard lock(mutex_);
    return requestSerializer_;
}

void HttpSession::setRequestSerializer(std::shared_ptr<HttpRequestSerializer> serializer)
{
    std::lock_guard lock(mutex_);
    requestSerializer_ = std::move(serializer);
}

std::shared_ptr<HttpResponseSerializer> HttpSession::responseSerializer() const
{
    std::lock_guard lock(mutex_);
    return responseSerializer_;
}

void HttpSession::setResponseSerializer(std::shared_ptr<HttpResponseSerializer> serializer)
{
    std::lock_guard lock(mutex_);
    responseSerializer_ = std::move(serializer);
}

std::string HttpSession::urlForPath(const std::string& path) const
{
    return joinURL(baseURL_, path);
}

HttpTaskPtr HttpSession::GET(const std::string& path, const nlohmann::json& parameters, Success success, Failure failure)
{
    return dataTask("GET", path, parameters, std::move(success), std::move(failure));
}

HttpTaskPtr HttpSession::POST(const std::string& path, const nlohmann::json& parameters, Success success, Failure failure)
{
    return dataTask("POST", path, parameters, std::move(success), std::move(failure));
}

HttpTaskPtr HttpSession::PUT(const std::string& path, const nlohmann::json& parameters, Success success, Failure failure)
{
    return dataTask("PUT", path, parameters, std::move(success), std::move(failure));
}

HttpTaskPtr HttpSession::DELETE(const std::string& path, const nlohmann::json& parameters, Success success,
                                Failure failure)
{
    return dataTask("DELETE", path, parameters, std::move(success), std::move(failure));
}

// Returns null when the serialiser yields no request; the failure callback then receives a null
// task as well.
HttpTaskPtr HttpSession::dataTask(const std::string& method, const std::string& path, const nlohmann::json& parameters,
                                  Success success, Failure failure, HttpCompletionExecutor executor)
{
    Error error;
    auto request = requestSerializer()->request(method, urlForPath(path), parameters, &error);
    if (!request) {
        failWithoutRequest(std::move(error), std::move(failure));
        return nullptr;
    }
    // The response serialiser is fixed when the request is made, so a later
    // setResponseSerializer() affects later requests only.
    auto completion = [serializer = responseSerializer(), success = std::move(success), failure = std::move(failure)](
                          const HttpTaskPtr& task, const std::string& body, const std::optional<Error>& error) {
        // A transport error ends the matter here, and the body is not parsed.
        if (error) {
            if (failure) {
                failure(task, *error);
            }
            return;
        }
        nlohmann::json object;
        Error refused;
        // Without a recorded response the serialiser sees a default one with status 0.
        if (serializer->responseObject(task->response().value_or(HttpResponse{}), body, object, refused)) {
            if (success) {
                success(task, object);
            }
        } else if (failure) {
            failure(task, refused);
        }
    };
    auto task = makeTask(HttpTaskKind::Data, std::move(*request), {}, {}, std::move(completion), std::move(executor));
    // On an invalidated session makeTask has already cancelled the task, which is then no longer
    // suspended, so this call does nothing.
    task->resume();
    return task;
}

HttpTaskPtr HttpSession::downloadTask(HttpRequest request, const std::string& folder, HttpTransferCallbacks callbacks)
{
    // No completion is passed, because transfers report their end through callbacks.didComplete.
    return makeTask(HttpTaskKind::Download, std::move(request), folder, std::move(callbacks), nullptr);
}

HttpTaskPtr HttpSession::uploadTask(HttpRequest request, HttpTransferCallbacks callbacks)
{
    return makeTask(HttpTaskKind::Upload, std::move(request), {}, std::move(callbacks), nullptr);
}

HttpTaskPtr HttpSession::makeTask(
    HttpTaskKind kind, HttpRequest request, std::string folder, HttpTransferCallbacks callbacks,
    std::function<void(const HttpTaskPtr&, const std::string&, const std::optional<Error>&)> completion,
    HttpCompletionExecutor executor)
{
    HttpTask::Options options;
    options.idleTimeout = configuration_.timeoutInterval;
    options.followRedirects = configuration_.redirects == HttpRedirectPolicy::Follow;
    options.extraCertificates = extraCertificates_;
    options.downloadFolder = std::move(folder);
    // An executor given for this task takes precedence over the session's.
    HttpTaskPtr task(new HttpTask(kind, std::move(request), std::move(options),
                                  executor ? std::move(executor) : configuration_.completionExecutor,
                                  weak_from_this(), std::move(callbacks), std::move(completion)));
    bool refused = false;
    {
        // Testing the flag and adding the task under one lock leaves no gap: either
        // invalidateAndCancel() finds the task in the map, or the flag is seen here.
        std::lock_guard lock(mutex_);
        refused = invalidated_;
        if (!refused) {
            tasks_.emplace(task->taskIdentifier(), task);
        }
    }
    // Cancelling must wait until the lock is released. An executor that runs work inline would get
    // to taskDidComplete(), which locks the same non-recursive mutex.
    if (refused) {
        task->cancel();
    }
    return task;
}

void HttpSession::failWithoutRequest(Error error, Failure failure)
{
    if (!failure) {
        return;
    }
    configuration_.completionExecutor(
        [error = std::move(error), failure = std::move(failure)] { failure(nullptr, error); });
}

// Called from the task's last queued step. Erasing an identifier that was never registered, as
// with a refused task, does nothing.
void HttpSession::taskDidComplete(uint64_t taskIdentifier)
{
    std::lock_guard lock(mutex_);
    tasks_.erase(taskIdentifier);
}

void HttpSession::invalidateAndCancel()
{
    // Strong references are collected under the lock and cancelled after it, since a cancelled
    // task may come back through taskDidComplete() and change the map.
    std::vector<HttpTaskPtr> running;
    {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
        for (const auto& [identifier, weakTask] : tasks_) {
            if (auto task = weakTask.lock()) {
                running.push_back(std::move(task));
            }
        }
    }
    for (const auto& task : running) {
        task->cancel();
    }
}

bool HttpSession::isInvalidated() const
{
    std::lock_guard lock(mutex_);
    return invalidated_;
}

std::vector<HttpTaskPtr> HttpSession::tasks() const
{
    std::vector<HttpTaskPtr> result;
    std::lock_guard lock(mutex_);
    for (const auto& [identifier, weakTask] : tasks_) {
        // A task turns Completed before its queued last step removes it from the map, so the state
        // is checked too. This takes the task's mutex inside the session's; a task must therefore
        // never call the session while holding its own.
        if (auto task = weakTask.lock(); task && task->state() != HttpTaskState::Completed) {
            result.push_back(std::move(task));
        }
    }
    return result;
}

std::string HttpSession::description() const
{
    return fmt::format("<HttpSession: {}, baseURL: {}, tasks: {}>", static_cast<const void*>(this),
                       redactedURL(baseURL_), tasks().size());
}

}  // namespace quorvia
