#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <strings.h>

namespace quorvia {

class MultipartFormData;

// HTTP status codes the client compares against.
inline constexpr long kHTTPContinue = 100;
inline constexpr long kHTTPOk = 200;
inline constexpr long kHTTPCreated = 201;
inline constexpr long kHTTPAccepted = 202;
inline constexpr long kHTTPNoContent = 204;
inline constexpr long kHTTPPartialContent = 206;
inline constexpr long kHTTPMovedPermanently = 301;
inline constexpr long kHTTPFound = 302;
inline constexpr long kHTTPSeeOther = 303;
inline constexpr long kHTTPNotModified = 304;
inline constexpr long kHTTPTemporaryRedirect = 307;
inline constexpr long kHTTPPermanentRedirect = 308;
inline constexpr long kHTTPBadRequest = 400;
inline constexpr long kHTTPUnauthorized = 401;
inline constexpr long kHTTPPaymentRequired = 402;
inline constexpr long kHTTPForbidden = 403;
inline constexpr long kHTTPNotFound = 404;
inline constexpr long kHTTPMethodNotAllowed = 405;
inline constexpr long kHTTPNotAcceptable = 406;
inline constexpr long kHTTPRequestTimeout = 408;
inline constexpr long kHTTPConflict = 409;
inline constexpr long kHTTPGone = 410;
inline constexpr long kHTTPLengthRequired = 411;
inline constexpr long kHTTPPreconditionFailed = 412;
inline constexpr long kHTTPPayloadTooLarge = 413;
inline constexpr long kHTTPUnsupportedMediaType = 415;
inline constexpr long kHTTPUnprocessableEntity = 422;
inline constexpr long kHTTPLocked = 423;
inline constexpr long kHTTPTooManyRequests = 429;
inline constexpr long kHTTPInternalError = 500;
inline constexpr long kHTTPNotImplemented = 501;
inline constexpr long kHTTPBadGateway = 502;
inline constexpr long kHTTPServiceUnavailable = 503;
inline constexpr long kHTTPGatewayTimeout = 504;

// The standard reason phrase of a status code ("not found" for 404), lower case.
std::string localizedStringForStatusCode(long statusCode);

// Header names compare without regard to case, as HTTP says.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using HttpHeaders = std::map<std::string, std::string, CaseInsensitiveLess>;

// Header lines "Name: value\n"; the inverse of parseHeaderLines.
std::string formatHeaderLines(const HttpHeaders& headers);
HttpHeaders parseHeaderLines(const std::string& lines);

// One request as it goes on the wire. The body is either `body` or a streamed multipart form.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    std::shared_ptr<const MultipartFormData> multipart;
    double timeoutInterval = 0;  // seconds without progress; 0 takes the session's

    std::optional<std::string> header(const std::string& name) const;
    // Method and address with secrets redacted; headers too when asked.
    std::string description(bool withHeaders = false) const;
};

struct HttpResponse {
    long statusCode = 0;
    std::string url;
    HttpHeaders headers;

    std::optional<std::string> header(const std::string& name) const;
    // The media type of "Content-Type" in lower case without parameters; empty when absent.
    std::string mimeType() const;
    std::string description() const;
};

// Runs a completion somewhere else: a queue, a pool, the main thread.
using HttpCompletionExecutor = std::function<void(std::function<void()>)>;

}  // namespace quorvia
