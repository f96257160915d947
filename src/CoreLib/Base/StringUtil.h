#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvia {

// Small text helpers shared by the drive, the mirror and the sign-in form.
class StringUtil {
public:
    static bool isStringEmptyOrNil(const std::optional<std::string>& value) { return !value || value->empty(); }
    static bool isStringEmptyOrNil(const char* value) { return !value || !*value; }
    static bool isStringEmptyOrNil(std::string_view value) { return value.empty(); }
    static bool isStringEmptyOrNil(const std::string& value) { return value.empty(); }

    static bool isTrimmedStringEmptyOrNil(const std::optional<std::string>& value);
    // Without leading and trailing white space and line breaks (Unicode White_Space).
    static std::string trimmed(std::string_view value);
    static std::string trimmed(const std::string& value) { return trimmed(std::string_view(value)); }
    static std::string trimmed(const char* value) { return value ? trimmed(std::string_view(value)) : ""; }
    static std::string trimmed(const std::optional<std::string>& value) { return value ? trimmed(*value) : ""; }

    static bool emailValid(std::string_view value);

    // A server name as a drive name: "/" becomes ":", then compatibility decomposition (NFKD).
    static std::string normalize(std::string_view serverName);
    // The compatibility decomposition (NFKD) of UTF-8 text; nothing when it cannot be made.
    static std::optional<std::string> decomposed(std::string_view text);

    // Each character the service refuses in folder names becomes "_".
    static std::string validFolderName(std::string_view name);
    // Not blank, none of the refused characters, and not "." or "..".
    static bool isValidFolderName(std::string_view name);

    // n characters of a-z0-9, uniformly drawn.
    static std::string random(size_t count);

    // Whether the regular expression (ICU syntax, case-sensitive) occurs in the text.
    static bool matches(std::string_view text, std::string_view pattern);
};

}  // namespace quorvia
