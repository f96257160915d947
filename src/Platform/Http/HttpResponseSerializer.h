#pragma once

#include "Platform/Error.h"
#include "Platform/Http/HttpTypes.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <string>

namespace quorvia {

// Accepts an answer whose status is 2xx and whose content type is acceptable, and reads it as
// JSON. An empty body (204 and the like) is a success without an object. Everything else fails
// with an error of kHttpResponseErrorDomain carrying the status, the headers and the raw body.
class HttpResponseSerializer {
public:
    HttpResponseSerializer();

    std::set<std::string> acceptableContentTypes() const;
    void setAcceptableContentTypes(std::set<std::string> types);
    void addAcceptableContentType(const std::string& type);

    // True with `object` set (null for an empty body), or false with `error` set.
    bool responseObject(const HttpResponse& response, const std::string& body, nlohmann::json& object,
                        Error& error) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> acceptableContentTypes_;
};

}  // namespace quorvia
