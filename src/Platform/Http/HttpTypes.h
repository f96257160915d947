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
