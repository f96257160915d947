#include "Platform/Http/HttpResponseSerializer.h"

#include "Platform/Http/HttpError.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorvia {

HttpResponseSerializer::HttpResponseSerializer()
    : acceptableContentTypes_{"application/json", "text/json", "text/javascript"}
{
}

std::set<std::string> HttpResponseSerializer::acceptableContentTypes() const
{
    std::lock_guard lock(mutex_);
    return acceptableContentTypes_;
}

void HttpResponseSerializer::setAcceptableContentTypes(std::set<std::string> types)
{
    std::lock_guard lock(mutex_);
    acceptableContentTypes_ = std::move(types);
}

void HttpResponseSerializer::addAcceptableContentType(const std::string& type)
{
    std::lock_guard lock(mutex_);
    acceptableContentTypes_.insert(type);
}

bool HttpResponseSerializer::responseObject(const HttpResponse& response, const std::string& body,
                                            nlohmann::json& object, Error& error) const
{
    object = nullptr;
    if (response.statusCode < 200 || response.statusCode > 299) {
        error = makeResponseError(kHttpErrorUnacceptableStatusCode,
                                  fmt::format("Request failed: {} ({})",
                                              localizedStringForStatusCode(response.statusCode), response.statusCode),
                                  response, body);
        return false;
    }
    const bool empty = std::all_of(body.begin(), body.end(), [](unsigned char c) { return std::isspace(c); });
    if (empty) {
        return true;
    }
    const std::string mimeType = response.mimeType();
    if (!acceptableContentTypes().count(mimeType)) {
        error = makeResponseError(kHttpErrorUnacceptableContent,
                                  fmt::format("Request failed: unacceptable content-type: {}",
                                              mimeType.empty() ? "(none)" : mimeType),
                                  response, body);
        return false;
    }
    object = nlohmann::json::parse(body, nullptr, false);
    if (object.is_discarded()) {
        object = nullptr;
        error = makeResponseError(kHttpErrorUnacceptableContent, "The data couldn't be read because it isn't in the correct format.",
                                  response, body);
        return false;
    }
    return true;
}

}  // namespace quorvia
