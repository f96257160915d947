#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvia::test {

// A secret to look for in logs: what it is ("password", "access token", …) and its value.
struct Secret {
    std::string kind;
    std::string value;
};

// One place where a secret showed; the secret itself is never repeated.
struct SecretFinding {
    std::filesystem::path file;
    std::size_t line = 0;
    std::string kind;
};

// Scans the files (folders recursively) for every given value and for credential-shaped text
// whatever its value: bearer authorisations, token, password, code and secret fields with a
// value, and cookie headers with a value. Redacted values ("<redacted>") do not count.
std::vector<SecretFinding> scanForSecrets(const std::vector<std::filesystem::path>& places,
                                          const std::vector<Secret>& secrets);

// "file:line: kind" per finding, for a failure message.
std::string describe(const std::vector<SecretFinding>& findings);

// The values of the client's file-backed secret store ("secrets.json" in its data directory),
// when it has one: the tokens it was given.
std::vector<Secret> storedSecrets(const std::filesystem::path& dataDirectory);

}  // namespace quorvia::test
