#include "RefServer/HttpUtil.h"

namespace quorvia::refserver::http {
namespace {

constexpr std::size_t kMaxJsonBody = 4 * 1024 * 1024;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string formDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::map<std::string, std::string> parseForm(std::string_view body) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view pair = body.substr(start, end - start);
        if (!pair.empty()) {
            std::size_t equals = pair.find('=');
            std::string key = formDecode(pair.substr(0, equals));
            std::string value = equals == std::string_view::npos ? std::string() : formDecode(pair.substr(equals + 1));
            fields.emplace(std::move(key), std::move(value));
        }
        start = end + 1;
    }
    return fields;
}

std::string cookieValue(std::string_view header, std::string_view name) {
    std::string wanted = std::string(name) + "=";
    std::size_t at = 0;
    while ((at = header.find(wanted, at)) != std::string_view::npos) {
        bool boundary = at == 0 || header[at - 1] == ' ' || header[at - 1] == ';' || header[at - 1] == ',';
        at += wanted.size();
        if (!boundary) continue;
        std::size_t end = header.find_first_of("; ,", at);
        return std::string(header.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    }
    return {};
}

std::string bearerToken(const httplib::Request& request) {
    std::string header = request.get_header_value("Authorization");
    static constexpr std::string_view prefix = "Bearer ";
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return {};
    return header.substr(prefix.size());
}

std::string param(const httplib::Request& request, const char* key) {
    return request.has_param(key) ? request.get_param_value(key) : std::string();
}

bool fromLoopback(const httplib::Request& request) {
    const std::string& address = request.remote_addr;
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "::ffff:127.0.0.1";
}

void sendJson(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void sendText(httplib::Response& response, int status, const std::string& body, const char* type) {
    response.status = status;
    response.set_content(body, type);
}

void sendExplanation(httplib::Response& response, int status, const std::string& explanation) {
    sendJson(response, status, Json{{"data", {{"explanation", explanation}}}});
}

void sendNoContent(httplib::Response& response) {
    response.status = 204;
    response.body.clear();
}

std::optional<Json> jsonBody(const httplib::Request& request) {
    if (request.body.empty() || request.body.size() > kMaxJsonBody) return std::nullopt;
    Json parsed = Json::parse(request.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

}  // namespace quorvia::refserver::http
