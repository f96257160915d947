#pragma once

#include "Platform/Error.h"
#include "Platform/Http/HttpTypes.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvia {

class MultipartFormData;

// Turns a method, an address and parameters into a request carrying the default headers.
// Parameters go into the query for GET, HEAD and DELETE and into the body otherwise; this class
// writes bodies as form fields (application/x-www-form-urlencoded, UTF-8 percent-encoded).
// Default headers may be replaced from any thread; requests made afterwards carry the new value.
class HttpRequestSerializer {
public:
    virtual ~HttpRequestSerializer() = default;

    // Sets a default header; an empty optional removes it.
    void setValue(const std::optional<std::string>& value, const std::string& header);
    std::optional<std::string> value(const std::string& header) const;
    HttpHeaders defaultHeaders() const;

    // No request and `error` set when the parameters cannot be written.
    std::optional<HttpRequest> request(const std::string& method, const std::string& url,
                                       const nlohmann::json& parameters, Error* error) const;
    HttpRequest multipartRequest(const std::string& method, const std::string& url,
                                 std::shared_ptr<const MultipartFormData> form) const;

protected:
    virtual bool encodeBody(const nlohmann::json& parameters, HttpRequest& request, Error* error) const;

private:
    mutable std::mutex mutex_;
    HttpHeaders headers_;
};

// Writes bodies as JSON text ("application/json").
class HttpJSONRequestSerializer : public HttpRequestSerializer {
protected:
    bool encodeBody(const nlohmann::json& parameters, HttpRequest& request, Error* error) const override;
};

}  // namespace quorvia
