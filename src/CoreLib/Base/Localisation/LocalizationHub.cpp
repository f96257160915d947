/*
 * Chooses one language when the hub is built, then answers lookups from tables that are parsed on
 * demand. A lookup takes the lock, tries the chosen language and then English, and falls back to
 * the key, so callers get a text even without any resources. The shared hub reads the environment
 * once, on first use; later changes to it have no effect.
 */
#include "CoreLib/Base/Localisation/LocalizationHub.h"

#include "CoreLib/Base/Resources.h"
#include "Platform/Log.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorvia {

namespace {

constexpr const char* kDevelopmentLanguage = "en";

// "de_AT.UTF-8@euro" → "de-AT"; "C" and "POSIX" name no language.
std::string languageTag(std::string locale)
{
    // The cut comes before the comparison so that "C.UTF-8" is also recognised as the plain C
    // locale.
    if (auto cut = locale.find_first_of(".@"); cut != std::string::npos)
        locale.resize(cut);
    if (locale.empty() || locale == "C" || locale == "POSIX")
        return {};
    for (char& c : locale) {
        if (c == '_')
            c = '-';
    }
    return locale;
}

}  // namespace

std::vector<std::string> preferredLanguages()
{
    std::vector<std::string> languages;
    auto add = [&](const std::string& tag) {
        // A repeated tag keeps its first, most preferred place. LANGUAGE "de_AT:en" with LANG
        // "de_AT.UTF-8" gives "de-AT", "en".
        if (!tag.empty() && std::find(languages.begin(), languages.end(), tag) == languages.end())
            languages.push_back(tag);
    };
    const char* lcAll = std::getenv("LC_ALL");
    const char* lcMessages = std::getenv("LC_MESSAGES");
    const char* lang = std::getenv("LANG");
    // An empty variable counts as unset, so the next one decides.
    const char* effective = (lcAll && *lcAll) ? lcAll : (lcMessages && *lcMessages) ? lcMessages : lang;
    // LANGUAGE is honoured unless the effective locale is the plain C locale, as gettext does.
    if (const char* list = std::getenv("LANGUAGE"); list && *list && !languageTag(effective ? effective : "").empty()) {
        std::stringstream stream(list);
        std::string item;
        while (std::getline(stream, item, ':'))
            add(languageTag(item));
    }
    if (effective)
        add(languageTag(effective));
    return languages;
}

LocalizationHub& LocalizationHub::sharedInstance()
{
    static LocalizationHub hub(resourcesDirectory() / "strings", preferredLanguages());
    return hub;
}

LocalizationHub::LocalizationHub(std::filesystem::path stringsDirectory, std::vector<std::string> languages)
    : stringsDirectory_(std::move(stringsDirectory)), language_(kDevelopmentLanguage)
{
    std::error_code error;
    // Each tag is tried in full and then by its base before the next tag gets a turn: for "de-AT",
    // "fr" with only de and fr folders present, "de" wins.
    for (const auto& tag : languages) {
        if (std::filesystem::is_directory(stringsDirectory_ / tag, error)) {
            language_ = tag;
            return;
        }
        std::string base = tag.substr(0, tag.find('-'));
        if (std::filesystem::is_directory(stringsDirectory_ / base, error)) {
            language_ = base;
            return;
        }
    }
}

const std::map<std::string, std::string>& LocalizationHub::table(const std::string& language, const std::string& name)
{
    std::string cacheKey = language + "/" + name;
    if (auto found = tables_.find(cacheKey); found != tables_.end())
        return found->second;
    std::map<std::string, std::string> entries;
    // A table name is one plain file name; anything else has no table.
    if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
        std::ifstream stream(stringsDirectory_ / language / (name + ".json"));
        if (stream) {
            // With exceptions turned off, malformed JSON comes back as a discarded value, which is
            // not an object and so ends in the log message below.
            auto json = nlohmann::json::parse(stream, nullptr, false);
            if (json.is_object()) {
                for (const auto& [key, value] : json.items()) {
                    if (value.is_string())
                        entries[key] = value.get<std::string>();
                }
            } else {
                QV_LOG_ERROR(kLogContextCore, "Unreadable strings table {}/{}", language, name);
            }
        }
    }
    // A missing or unreadable table is kept as an empty one, so its file is not tried again. Map
    // references survive later insertions, which keeps the returned one valid.
    return tables_.emplace(cacheKey, std::move(entries)).first->second;
}

std::string LocalizationHub::localizedString(const std::string& key, const std::string& tableName)
{
    // Held for the whole lookup because table() may insert into tables_ and takes no lock itself.
    std::lock_guard lock(mutex_);
    for (const std::string& language : {language_, std::string(kDevelopmentLanguage)}) {
        const auto& entries = table(language, tableName);
        if (auto found = entries.find(key); found != entries.end())
            return found->second;
    }
    return key;
}

std::string LocalizedStringFromTable(const std::string& key, const std::string& table, const char*)
{
    return LocalizationHub::sharedInstance().localizedString(key, table);
}

std::string L(const std::string& key, const std::string& table)
{
    return LocalizationHub::sharedInstance().localizedString(key, table);
}

}  // namespace quorvia
