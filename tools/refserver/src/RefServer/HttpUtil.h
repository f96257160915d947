#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "RefServer/Model.h"

namespace quorvia::refserver::http {

// Standard form decoding: "+" is a space, "%XX" a byte; malformed escapes stay as they are.
std::string formDecode(std::string_view text);
// "a=1&b=2" → {a:1, b:2}; the first occurrence of a key wins.
std::map<std::string, std::string> parseForm(std::string_view body);
// The value of `name` in a Cookie header, found anywhere (clients send attributes back too).
std::string cookieValue(std::string_view header, std::string_view name);
// The token of "Authorization: Bearer <token>", empty when there is none.
std::string bearerToken(const httplib::Request& request);
std::string param(const httplib::Request& request, const char* key);
bool fromLoopback(const httplib::Request& request);

void sendJson(httplib::Response& response, int status, const Json& body);
void sendText(httplib::Response& response, int status, const std::string& body, const char* type = "text/plain");
void sendExplanation(httplib::Response& response, int status, const std::string& explanation);
void sendNoContent(httplib::Response& response);

// The JSON object of a request body; nullopt when it is missing, too large or not an object.
std::optional<Json> jsonBody(const httplib::Request& request);

}  // namespace quorvia::refserver::http
