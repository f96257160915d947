#include "Platform/Http/HttpRequestSerializer.h"

#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpURL.h"
#include "Platform/Http/MultipartFormData.h"

namespace quorvia {

namespace {

bool parametersGoInQuery(const std::string& method)
{
    return method == "GET" || method == "HEAD" || method == "DELETE";
}

bool hasParameters(const nlohmann::json& parameters)
{
    return !parameters.is_null() && !(parameters.is_object() && parameters.empty());
}

}  // namespace

void HttpRequestSerializer::setValue(const std::optional<std::string>& value, const std::string& header)
{
    std::lock_guard lock(mutex_);
    if (value) {
        headers_[header] = *value;
    } else {
        headers_.erase(header);
    }
}

std::optional<std::string> HttpRequestSerializer::value(const std::string& header) const
{
    std::lock_guard lock(mutex_);
    auto found = headers_.find(header);
    if (found == headers_.end()) {
        return std::nullopt;
    }
    return found->second;
}

HttpHeaders HttpRequestSerializer::defaultHeaders() const
{
    std::lock_guard lock(mutex_);
    return headers_;
}

std::optional<HttpRequest> HttpRequestSerializer::request(const std::string& method, const std::string& url,
                                                          const nlohmann::json& parameters, Error* error) const
{
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = defaultHeaders();
    if (!hasParameters(parameters)) {
        return request;
    }
    if (parametersGoInQuery(method)) {
        request.url = appendQuery(url, queryStringFromParameters(parameters));
        return request;
    }
    if (!encodeBody(parameters, request, error)) {
        return std::nullopt;
    }
    return request;
}

HttpRequest HttpRequestSerializer::multipartRequest(const std::string& method, const std::string& url,
                                                    std::shared_ptr<const MultipartFormData> form) const
{
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = defaultHeaders();
    request.headers["Content-Type"] = form->contentType();
    request.multipart = std::move(form);
    return request;
}

bool HttpRequestSerializer::encodeBody(const nlohmann::json& parameters, HttpRequest& request, Error*) const
{
    if (!request.header("Content-Type")) {
        request.headers["Content-Type"] = "application/x-www-form-urlencoded";
    }
    request.body = queryStringFromParameters(parameters);
    return true;
}

bool HttpJSONRequestSerializer::encodeBody(const nlohmann::json& parameters, HttpRequest& request, Error* error) const
{
    try {
        request.body = parameters.dump();
    } catch (const nlohmann::json::exception& exception) {
        if (error) {
            *error = Error{kHttpRequestErrorDomain, kHttpErrorRequestSerialization,
                           std::string("The parameters are not valid JSON: ") + exception.what(), {}};
        }
        return false;
    }
    if (!request.header("Content-Type")) {
        request.headers["Content-Type"] = "application/json";
    }
    return true;
}

}  // namespace quorvia
