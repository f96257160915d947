/*
 * Holds settings in two layers: values that were set, which are saved to a property list file, and
 * registered defaults, which are consulted only when no value is set. The typed getters fetch a
 * copy through objectForKey and then convert or check it outside the lock. Changes go through
 * setObject, which updates values_ and saves at once. An empty path keeps everything in memory.
 * load, lookup and persist take no lock themselves; their callers hold mutex_.
 */
#include "Platform/UserDefaults.h"

#include "Platform/Log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>

namespace quorvia {

namespace {

std::mutex standardMutex;
std::shared_ptr<UserDefaults> standardDefaults;  // guarded by standardMutex

std::string lowerCased(std::string text)
{
    // The lambda takes unsigned char because tolower is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Turns flags, numbers and text into one number for the getters below; other types give nothing.
// "YES" becomes 1 and "2.5" becomes 2.5.
std::optional<double> numberOf(const PlistValue& value)
{
    if (auto* flag = std::get_if<bool>(&value))
        return *flag ? 1.0 : 0.0;
    if (auto* number = std::get_if<std::int64_t>(&value))
        return static_cast<double>(*number);
    if (auto* number = std::get_if<double>(&value))
        return *number;
    if (auto* text = std::get_if<std::string>(&value)) {
        auto lower = lowerCased(*text);
        if (lower == "yes" || lower == "true")
            return 1.0;
        if (lower == "no" || lower == "false")
            return 0.0;
        double number = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), number);
        // The whole text must be used up, so "12px" gives nothing rather than 12.
        if (ec == std::errc() && end == text->data() + text->size())
            return number;
    }
    return std::nullopt;
}

}  // namespace

UserDefaults::UserDefaults(std::string path) : path_(std::move(path))
{
    std::lock_guard lock(mutex_);
    load();
}

std::shared_ptr<UserDefaults> UserDefaults::standard()
{
    std::lock_guard lock(standardMutex);
    // Until setStandard installs another, the standard defaults have no file and last only as long
    // as the process.
    if (!standardDefaults)
        standardDefaults = std::make_shared<UserDefaults>("");
    return standardDefaults;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults)
{
    std::lock_guard lock(standardMutex);
    standardDefaults = std::move(defaults);
}

void UserDefaults::load()
{
    // Emptied first, so a missing or unreadable file leaves no old values behind. Unsaved changes
    // are dropped, while registered_ stays.
    values_ = PlistDictionary();
    dirty_ = false;
    if (path_.empty())
        return;
    Error error;
    auto value = readPropertyList(path_, &error);
    if (!value) {
        // A file that does not exist yet is an ordinary first start and is not logged.
        if (!error.is(kPOSIXErrorDomain, ENOENT))
            QV_LOG_ERROR(kLogContextCore, "Cannot read the user defaults: {}", error.description());
        return;
    }
    if (auto* dictionary = plistDictionary(*value)) {
        values_ = *dictionary;
        return;
    }
    QV_LOG_ERROR(kLogContextCore, "The user defaults file {} holds no dictionary; starting empty", path_);
}

void UserDefaults::registerDefaults(const PlistDictionary& defaults)
{
    std::lock_guard lock(mutex_);
    // A later registration replaces the same keys and leaves the others. These values are not
    // written to the file, since persist saves values_ alone.
    for (const auto& [key, value] : defaults)
        registered_[key] = value;
}

std::optional<PlistValue> UserDefaults::lookup(const std::string& key) const
{
    if (auto* value = values_.find(key))
        return *value;
    if (auto* value = registered_.find(key))
        return *value;
    return std::nullopt;
}

std::optional<PlistValue> UserDefaults::objectForKey(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    return lookup(key);
}

bool UserDefaults::boolForKey(const std::string& key) const
{
    auto value = objectForKey(key);
    auto number = value ? numberOf(*value) : std::nullopt;
    // Missing or unconvertible values read as false; "no" and "0" are false too, and 3 is true.
    return number && *number != 0.0;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const
{
    auto value = objectForKey(key);
    auto number = value ? numberOf(*value) : std::nullopt;
    // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Infinity and NaN give 0, as
    // casting them is undefined.
    return number && std::isfinite(*number) ? static_cast<std::int64_t>(*number) : 0;
}

double UserDefaults::doubleForKey(const std::string& key) const
{
    auto value = objectForKey(key);
    auto number = value ? numberOf(*value) : std::nullopt;
    return number.value_or(0.0);
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const
{
    auto value = objectForKey(key);
    if (!value)
        return std::nullopt;
    // No conversion, unlike the numeric getters: a stored number 5 gives nothing here. The date,
    // array and dictionary getters are equally strict.
    if (auto* text = std::get_if<std::string>(&*value))
        return *text;
    return std::nullopt;
}

std::optional<PlistDate> UserDefaults::dateForKey(const std::string& key) const
{
    auto value = objectForKey(key);
    if (!value)
        return std::nullopt;
    if (auto* date = std::get_if<PlistDate>(&*value))
        return *date;
    return std::nullopt;
}

std::optional<PlistArray> UserDefaults::arrayForKey(const std::string& key) const
{
    auto value = objectForKey(key);
    if (!value)
        return std::nullopt;
    if (auto* array = std::get_if<PlistArray>(&*value))
        return *array;
    return std::nullopt;
}

std::optional<PlistDictionary> UserDefaults::dictionaryForKey(const std::string& key) const
{
    auto value = objectForKey(key);
    if (!value)
        return std::nullopt;
    if (auto* dictionary = std::get_if<PlistDictionary>(&*value))
        return *dictionary;
    return std::nullopt;
}

void UserDefaults::setObject(const std::string& key, PlistValue value)
{
    std::lock_guard lock(mutex_);
    // An empty value means removal, after which a registered default for the key shows through
    // again.
    if (std::holds_alternative<std::monostate>(value))
        values_.erase(key);
    else
        values_[key] = std::move(value);
    dirty_ = true;
    // A failed save is only logged here; dirty_ stays set, so the next change or synchronize()
    // tries again.
    persist(nullptr);
}

void UserDefaults::removeObjectForKey(const std::string& key)
{
    setObject(key, std::monostate{});
}

bool UserDefaults::persist(Error* error)
{
    // With nothing changed or no path to write to, there is nothing to do, which counts as
    // success.
    if (!dirty_ || path_.empty()) {
        dirty_ = false;
        return true;
    }
    Error writeError;
    if (!writePropertyList(path_, values_, PlistFormat::XML, &writeError)) {
        QV_LOG_ERROR(kLogContextCore, "Cannot write the user defaults: {}", writeError.description());
        if (error)
            *error = writeError;
        return false;
    }
    dirty_ = false;
    return true;
}

bool UserDefaults::synchronize(Error* error)
{
    std::lock_guard lock(mutex_);
    return persist(error);
}

void UserDefaults::reload()
{
    std::lock_guard lock(mutex_);
    load();
}

PlistDictionary UserDefaults::dictionaryRepresentation() const
{
    std::lock_guard lock(mutex_);
    // Starting from the defaults and laying the set values over them gives the same precedence as
    // lookup.
    PlistDictionary merged = registered_;
    for (const auto& [key, value] : values_)
        merged[key] = value;
    return merged;
}

}  // namespace quorvia
