#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvia {

// Process-wide switch read by X(); the context sets it from the user default and the test paths.
void setLogsAnonymizationDisabled(bool disabled);
bool logsAnonymizationDisabled();

// The log anonymiser: every component of an absolute path becomes "X" and the extension is kept
// ("/Users/a/report.pdf" → "/X/X/X/X.pdf"); any other text becomes "X" or "X.<extension>".
// Unchanged while anonymisation is disabled. Safe on any thread.
std::string X(std::string_view value);
inline std::string X(const std::string& value) { return X(std::string_view(value)); }
inline std::string X(const char* value) { return value ? X(std::string_view(value)) : std::string("(null)"); }
inline std::optional<std::string> X(const std::optional<std::string>& value)
{
    if (!value)
        return std::nullopt;
    return X(std::string_view(*value));
}

// A value that is not text becomes "X".
template <typename T>
    requires(!std::is_convertible_v<const T&, std::string_view>)
std::string X(const T& value)
{
    if (logsAnonymizationDisabled())
        return fmt::format("{}", value);
    return "X";
}

}  // namespace quorvia
