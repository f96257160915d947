/*
 * Searches files line by line in two ways: for given values as plain substrings, and with regular
 * expressions for text that looks like a credential. A caller can add what storedSecrets() reads
 * from the client's data directory to its own list, pass that to scanForSecrets() and print the
 * findings with describe().
 */
#include "support/SecretScan.h"

#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

namespace quorvia::test {

namespace fs = std::filesystem;

namespace {

struct Shape {
    const char* kind;
    std::regex pattern;
};

// The expressions are built once, on the first call, because scanFile() asks for them again on
// each line.
const std::vector<Shape>& shapes()
{
    // A value: at least six characters that are not a quote, a separator or the start of a
    // redaction mark.
    static const std::string value = R"(([^\s"'&,;}<\]]{6,}))";
    // A value has to run for six allowed characters: "password=hunter22" matches, while
    // "password=<redacted>" does not, since "<" ends the value before it begins. In the code field
    // "?code=4f9a21c7" matches, but "?code=200021" is passed over as a number.
    static const std::vector<Shape> all = {
        {"bearer authorisation", std::regex(R"(bearer\s+)" + value, std::regex::icase)},
        {"token field",
         // Not inside a longer name: "<DPRefreshToken: identifier>" is an operation's description.
         std::regex(R"((?:^|[^A-Za-z0-9_])(access_token|refresh_token|id_token|accesstoken|refreshtoken)["']?\s*[:=]\s*["']?)" + value,
                    std::regex::icase)},
        {"password field", std::regex(R"((password|client_secret|passwd)["']?\s*[:=]\s*["']?)" + value,
                                      std::regex::icase)},
        // Not an error's number ("Error Domain=… Code=-20002"): codes handed out are never numbers.
        {"code field", std::regex(R"([?&"'\s](code|totp_value)["']?\s*[:=]\s*["']?(?!-?[0-9]+(?:[\s"',;}]|$)))" + value,
                                  std::regex::icase)},
        {"cookie header", std::regex(R"((set-)?cookie["']?\s*[:=]\s*["']?\w+=)" + value, std::regex::icase)},
    };
    return all;
}

// A line gives one finding per secret and per shape that matches, so a password in a password
// field shows up twice. Lines count from 1.
void scanFile(const fs::path& file, const std::vector<Secret>& secrets, std::vector<SecretFinding>& findings)
{
    std::ifstream stream(file, std::ios::binary);
    std::string line;
    std::size_t number = 0;
    while (std::getline(stream, line)) {
        ++number;
        // An empty value would be found in every line.
        for (const auto& secret : secrets)
            if (!secret.value.empty() && line.find(secret.value) != std::string::npos)
                findings.push_back({file, number, secret.kind});
        for (const auto& shape : shapes())
            if (std::regex_search(line, shape.pattern))
                findings.push_back({file, number, shape.kind});
    }
}

void collectStrings(const nlohmann::json& value, std::vector<Secret>& secrets)
{
    if (value.is_string()) {
        // Short values (flags, kinds) would match ordinary text; tokens are long.
        if (value.get<std::string>().size() >= 8)
            secrets.push_back({"stored secret", value.get<std::string>()});
    } else if (value.is_structured()) {
        // Iterating an object yields its values, so the names of its fields are not collected.
        for (const auto& item : value)
            collectStrings(item, secrets);
    }
}

}  // namespace

// A place may be a file or a folder. The overloads with an error_code answer false for a missing
// one, which is then skipped without an exception. Links to folders are not followed.
std::vector<SecretFinding> scanForSecrets(const std::vector<fs::path>& places, const std::vector<Secret>& secrets)
{
    std::vector<SecretFinding> findings;
    for (const auto& place : places) {
        std::error_code error;
        if (fs::is_regular_file(place, error)) {
            scanFile(place, secrets, findings);
            continue;
        }
        if (!fs::is_directory(place, error))
            continue;
        for (const auto& entry : fs::recursive_directory_iterator(place, error))
            if (entry.is_regular_file(error))
                scanFile(entry.path(), secrets, findings);
    }
    return findings;
}

std::string describe(const std::vector<SecretFinding>& findings)
{
    std::ostringstream text;
    for (const auto& finding : findings)
        text << finding.file.string() << ":" << finding.line << ": " << finding.kind << "\n";
    return text.str();
}

std::vector<Secret> storedSecrets(const fs::path& dataDirectory)
{
    std::ifstream stream(dataDirectory / "secrets.json");
    if (!stream)
        return {};
    // With exceptions turned off, malformed JSON comes back as a discarded value and the list
    // stays empty, as it does without the file.
    auto parsed = nlohmann::json::parse(stream, nullptr, false);
    std::vector<Secret> secrets;
    if (!parsed.is_discarded())
        collectStrings(parsed, secrets);
    return secrets;
}

}  // namespace quorvia::test
