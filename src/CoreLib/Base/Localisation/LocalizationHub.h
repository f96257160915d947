#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorvia {

// Localised string tables: JSON objects of key → text, one file per table and language under
// <resources>/strings/<language>/<Table>.json. Tables are loaded on first use and kept.
class LocalizationHub {
public:
    static LocalizationHub& sharedInstance();

    explicit LocalizationHub(std::filesystem::path stringsDirectory, std::vector<std::string> preferredLanguages);

    // The text of the key in the table, in the first preferred language that the resources have
    // (English otherwise); a key missing there is looked up in English; the key itself at last.
    std::string localizedString(const std::string& key, const std::string& table);
    // The language whose tables answer.
    const std::string& language() const { return language_; }

private:
    const std::map<std::string, std::string>& table(const std::string& language, const std::string& name);

    std::filesystem::path stringsDirectory_;
    std::string language_;
    std::mutex mutex_;  // guards tables_
    std::map<std::string, std::map<std::string, std::string>> tables_;
};

// The user's preferred languages as tags ("de-AT", "en"), from LANGUAGE, LC_ALL, LC_MESSAGES, LANG.
std::vector<std::string> preferredLanguages();

std::string LocalizedStringFromTable(const std::string& key, const std::string& table, const char* comment);
std::string L(const std::string& key, const std::string& table);

// L() filled with arguments ("{}" or positional "{0}"); a text whose placeholders do not fit the
// arguments is returned unfilled rather than failing.
template <typename... Args>
std::string localizedFormat(const std::string& key, const std::string& table, const Args&... args)
{
    std::string text = L(key, table);
    try {
        return fmt::format(fmt::runtime(text), args...);
    } catch (const fmt::format_error&) {
        return text;
    }
}

}  // namespace quorvia
