/*
 * Converts status codes, header blocks, requests and responses to text, and header text back into
 * a map. That map ignores case in names, so header() lookups and the folding of repeated fields
 * treat "Via" and "via" as one. The description methods pass addresses and headers through
 * redaction first, so their text can differ from the stored fields.
 */
#include "Platform/Http/HttpTypes.h"

#include "Platform/Http/HttpRedaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorvia {

std::string localizedStringForStatusCode(long statusCode)
{
    switch (statusCode) {
    case 100: return "continue";
    case 200: return "no error";
    case 201: return "created";
    case 202: return "accepted";
    case 204: return "no content";
    case 206: return "partial content";
    case 301: return "moved permanently";
    case 302: return "found";
    case 303: return "see other";
    case 304: return "not modified";
    case 307: return "temporarily redirected";
    case 308: return "permanent redirect";
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 402: return "payment required";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 406: return "unacceptable";
    case 408: return "request timed out";
    case 409: return "conflict";
    case 410: return "no longer exists";
    case 411: return "length required";
    case 412: return "precondition failed";
    case 413: return "request too large";
    case 415: return "unsupported media type";
    case 422: return "unprocessable entity";
    case 429: return "too many requests";
    case 500: return "internal server error";
    case 501: return "unimplemented";
    case 502: return "bad gateway";
    case 503: return "service unavailable";
    case 504: return "gateway timed out";
    default: break;
    }
    // Codes without a phrase of their own fall back to their class: 418 gives "client error" and
    // 226 gives "success". Anything outside 200 to 599 except 100, such as the 0 of a default
    // response, is "unknown status".
    if (statusCode >= 200 && statusCode < 300) return "success";
    if (statusCode >= 300 && statusCode < 400) return "redirected";
    if (statusCode >= 400 && statusCode < 500) return "client error";
    if (statusCode >= 500 && statusCode < 600) return "server error";
    return "unknown status";
}

std::string formatHeaderLines(const HttpHeaders& headers)
{
    std::string lines;
    // The map is sorted by name without regard to case, so lines may come out in another order
    // than they were parsed in.
    for (const auto& [name, value] : headers) {
        lines += name + ": " + value + "\n";
    }
    return lines;
}

HttpHeaders parseHeaderLines(const std::string& lines)
{
    HttpHeaders headers;
    size_t position = 0;
    while (position < lines.size()) {
        auto end = lines.find('\n', position);
        // The last line may lack its newline; position then moves past the end and the loop stops.
        if (end == std::string::npos) {
            end = lines.size();
        }
        std::string line = lines.substr(position, end - position);
        position = end + 1;
        // Accepts both "\r\n" and "\n" line endings.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto colon = line.find(':');
        // Drops lines that have no name before a colon, such as the status line "HTTP/1.1 200 OK"
        // or a blank line.
        if (colon == std::string::npos || colon == 0) {
            continue;
        }
        std::string name = line.substr(0, colon);
        // Only the first colon separates, so a value may contain more of them. "X-A:  b " gives
        // the name "X-A" and the value "b"; a value of nothing but blanks becomes empty.
        auto valueStart = line.find_first_not_of(" \t", colon + 1);
        std::string value = valueStart == std::string::npos ? std::string() : line.substr(valueStart);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.pop_back();
        }
        // Repeated fields fold into one comma-separated value, as HTTP allows.
        auto existing = headers.find(name);
        // "Via: a" followed by "via: b" ends up as "Via" with "a, b": the first spelling of the
        // name stays.
        if (existing != headers.end()) {
            existing->second += ", " + value;
        } else {
            headers.emplace(std::move(name), std::move(value));
        }
    }
    return headers;
}

namespace {

// A header that is present but empty gives an empty string, whereas an absent one gives nullopt.
std::optional<std::string> findHeader(const HttpHeaders& headers, const std::string& name)
{
    auto found = headers.find(name);
    if (found == headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string describeHeaders(const HttpHeaders& headers)
{
    std::string text;
    for (const auto& [name, value] : redactedHeaders(headers)) {
        // Empty text marks the first entry, which gets no separator. Two headers give "{A: 1, B:
        // 2}", none give "{}".
        text += fmt::format("{}{}: {}", text.empty() ? "" : ", ", name, value);
    }
    return "{" + text + "}";
}

}  // namespace

std::optional<std::string> HttpRequest::header(const std::string& name) const
{
    return findHeader(headers, name);
}

std::string HttpRequest::description(bool withHeaders) const
{
    std::string text = method + " " + redactedURL(url);
    if (withHeaders) {
        text += " " + describeHeaders(headers);
    }
    return text;
}

std::optional<std::string> HttpResponse::header(const std::string& name) const
{
    return findHeader(headers, name);
}

std::string HttpResponse::mimeType() const
{
    auto contentType = header("Content-Type");
    if (!contentType) {
        return {};
    }
    // Without a semicolon find() returns npos and substr() keeps the whole value. "Text/HTML;
    // charset=UTF-8" is cut to "Text/HTML" and ends as "text/html".
    std::string type = contentType->substr(0, contentType->find(';'));
    // Removes whitespace anywhere, not just at the ends. The unsigned char parameter matters,
    // since std::isspace and std::tolower are undefined for negative values.
    type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type;
}

std::string HttpResponse::description() const
{
    return fmt::format("{} {} {}", statusCode, redactedURL(url), describeHeaders(headers));
}

}  // namespace quorvia
