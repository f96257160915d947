#pragma once

#include "Platform/Http/HttpTypes.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quorvia {

// Secrets never reach a description or a log line: header values, query and form fields and
// parameters whose name marks a secret are replaced by this text.
inline constexpr const char* kRedacted = "<redacted>";

// "Authorization", "Cookie", "access_token", "refresh_token", "code", "password", "totp_value",
// "client_secret" and any name containing "token", "password", "secret" or "cookie".
bool isSecretName(std::string_view name);

std::string redactedURL(const std::string& url);
HttpHeaders redactedHeaders(const HttpHeaders& headers);
nlohmann::json redactedParameters(const nlohmann::json& parameters);

}  // namespace quorvia
