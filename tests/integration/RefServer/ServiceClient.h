/*
 * Wraps the HTTP library so that tests can send a request in one call and get a plain Reply back.
 * API calls go through send(), which adds the /api/ prefix and the headers, while the two form
 * calls take or use a full path. Every result passes through convert(), so a transport error and
 * an HTTP error can both be read from the status. Each request opens a client of its own, so no
 * connection, cookie or login carries over to the next.
 */
#pragma once

#include <map>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/RefServerFixture.h"

namespace quorvia::test {

using Json = nlohmann::json;

// What a request got back, with the body parsed when it is JSON.
struct Reply {
    int status = 0;  // 0: no answer (transport error)
    std::string body;
    std::string contentType;
    httplib::Headers headers;
    // Parsing without exceptions: a body that isn't JSON gives a discarded value, so a test can
    // still look at status and body.
    Json json() const { return Json::parse(body, nullptr, false); }
};

// Talks to the reference service over loopback the way the client does: JSON to the tenant
// API with a bearer token, forms to the authentication server with client credentials.
class ServiceClient {
public:
    explicit ServiceClient(int port) : port_(port) {}

    Reply get(const std::string& target, const std::string& token = {}) const {
        return send("GET", target, {}, {}, token);
    }
    Reply getWith(const std::string& path, const std::map<std::string, std::string>& query, const std::string& token) const {
        std::string target = path;
        char separator = '?';
        for (const auto& [key, value] : query) {
            // Only the values are encoded, so keys must already be fit for a URL. With {"a": "1",
            // "b": "x y"} the target ends in "?a=1&b=x%20y".
            target += separator + key + "=" + encode(value);
            separator = '&';
        }
        return get(target, token);
    }
    Reply postJson(const std::string& target, const Json& body, const std::string& token) const {
        return send("POST", target, body.dump(), "application/json", token);
    }
    Reply putJson(const std::string& target, const Json& body, const std::string& token) const {
        return send("PUT", target, body.dump(), "application/json", token);
    }
    Reply del(const std::string& target, const std::string& token) const { return send("DELETE", target, {}, {}, token); }
    // The target is the whole path, with no /api/ prefix, and credentials are sent only if the
    // caller passes them in headers.
    Reply postForm(const std::string& target, const std::string& form, const httplib::Headers& headers = {}) const {
        httplib::Client client("127.0.0.1", port_);
        return convert(client.Post(target.c_str(), headers, form, "application/x-www-form-urlencoded"));
    }
    Reply token(const std::string& form) const {
        httplib::Client client("127.0.0.1", port_);
        // The client's credentials travel as basic authentication, so the form holds only the
        // grant's own fields.
        client.set_basic_auth(RefServerFixture::kClientID, RefServerFixture::kClientSecret);
        return convert(client.Post("/auth/token", form, "application/x-www-form-urlencoded"));
    }

    // Percent-encodes everything but unreserved characters (UTF-8 bytes included).
    static std::string encode(const std::string& text) {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string out;
        // Unsigned, because a negative char from a UTF-8 byte would break both isalnum and the
        // index into digits.
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out.push_back(static_cast<char>(c));
            } else {
                // The high four bits come first, then the low four: "ä" is the bytes C3 A4 and
                // becomes "%C3%A4".
                out += {'%', digits[c >> 4], digits[c & 15]};
            }
        }
        return out;
    }

private:
    Reply send(const std::string& method, const std::string& target, const std::string& body, const std::string& type,
               const std::string& token) const {
        httplib::Client client("127.0.0.1", port_);
        httplib::Headers headers = {{"Accept", "application/json"}};
        // With an empty token the header is left out altogether, which lets tests send anonymous
        // requests.
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        std::string path = "/api/" + target;
        if (method == "GET") return convert(client.Get(path.c_str(), headers));
        if (method == "DELETE") return convert(client.Delete(path.c_str(), headers));
        if (method == "PUT") return convert(client.Put(path.c_str(), headers, body, type.c_str()));
        // Any method not matched above is sent as a POST.
        return convert(client.Post(path.c_str(), headers, body, type.c_str()));
    }

    static Reply convert(const httplib::Result& result) {
        Reply reply;
        // The status stays 0 here, which no HTTP reply can have.
        if (!result) return reply;
        reply.status = result->status;
        reply.body = result->body;
        reply.contentType = result->get_header_value("Content-Type");
        reply.headers = result->headers;
        return reply;
    }

    int port_;
};

}  // namespace quorvia::test
