/*
 * Turns the callback-style HTTP session into blocking JSON calls: both verbs go through one send,
 * which starts a data task and sleeps on a future until a callback fulfils it. The session built
 * in the constructor is shared by all requests, and with it the headers and CA file. The calling
 * thread must not be the one that delivers the callbacks.
 */
#include "CoreLib/Reindex/ReindexRequest.h"

#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/Http/HttpSession.h"

#include <future>

namespace quorvia {

ReindexRequest::ReindexRequest(ServiceRegistry& registry, std::string authHeader)
{
    HttpSessionConfiguration configuration;
    configuration.additionalCAFile = registry.configuration()->trustedCAFile();
    session_ = HttpSession::create(registry.configuration()->baseURL(), std::move(configuration));
    auto serializer = std::make_shared<HttpJSONRequestSerializer>();
    serializer->setValue(std::move(authHeader), "Authorization");
    serializer->setValue("application/json", "Accept");
    serializer->setValue("application/json", "Content-Type");
    serializer->setValue(registry.context()->userAgent(), "User-Agent");
    session_->setRequestSerializer(serializer);
}

ReindexAnswer ReindexRequest::get(const std::string& path, const nlohmann::json& query)
{
    return send("GET", path, query);
}

ReindexAnswer ReindexRequest::post(const std::string& path, const nlohmann::json& body)
{
    return send("POST", path, body);
}

ReindexAnswer ReindexRequest::send(const std::string& method, const std::string& path, const nlohmann::json& parameters)
{
    // Shared because both callbacks hold it, and a promise itself cannot be copied.
    auto promise = std::make_shared<std::promise<ReindexAnswer>>();
    auto future = promise->get_future();
    auto statusOf = [](const HttpTaskPtr& task) {
        auto response = task ? task->response() : std::nullopt;
        // With no response the status is 0, which lies outside 200-299 and so leaves the answer
        // not valid.
        return response ? response->statusCode : 0L;
    };
    session_->dataTask(
        method, path, parameters,
        [promise, statusOf](const HttpTaskPtr& task, const nlohmann::json& object) {
            ReindexAnswer answer;
            answer.statusCode = statusOf(task);
            answer.valid = answer.statusCode >= 200 && answer.statusCode < 300;
            answer.body = object;
            answer.bodyIsJSON = !object.is_null();
            promise->set_value(std::move(answer));
        },
        [promise, statusOf](const HttpTaskPtr& task, const Error&) {
            // A 2xx answer that is not JSON arrives here too: valid, without a body.
            ReindexAnswer answer;
            answer.statusCode = statusOf(task);
            answer.valid = answer.statusCode >= 200 && answer.statusCode < 300;
            promise->set_value(std::move(answer));
        });
    // Exactly one callback has to run: a second set_value would throw, and without any this wait
    // would not end, as the local promise stays alive.
    return future.get();
}

}  // namespace quorvia
