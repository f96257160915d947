#pragma once

#include "Platform/PropertyList.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvia {

// The user's settings: an XML property list holding one dictionary. Values set are written to
// the file at once (atomically); registered defaults answer for keys never set and are never
// written. Safe to use from any thread.
class UserDefaults {
public:
    // Reads `path` when it exists. An empty path keeps everything in memory.
    explicit UserDefaults(std::string path);

    // The application's defaults; an in-memory instance until the application core sets one.
    static std::shared_ptr<UserDefaults> standard();
    static void setStandard(std::shared_ptr<UserDefaults> defaults);

    const std::string& path() const { return path_; }

    void registerDefaults(const PlistDictionary& defaults);

    std::optional<PlistValue> objectForKey(const std::string& key) const;
    // Absent keys read as false, 0, 0.0. Numbers convert between each other; strings such as
    // "YES", "true" and "42" read as their value.
    bool boolForKey(const std::string& key) const;
    std::int64_t integerForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    std::optional<std::string> stringForKey(const std::string& key) const;
    std::optional<PlistDate> dateForKey(const std::string& key) const;
    std::optional<PlistArray> arrayForKey(const std::string& key) const;
    std::optional<PlistDictionary> dictionaryForKey(const std::string& key) const;

    // Setting an empty (monostate) value removes the key.
    void setObject(const std::string& key, PlistValue value);
    void setBool(const std::string& key, bool value) { setObject(key, value); }
    void setInteger(const std::string& key, std::int64_t value) { setObject(key, value); }
    void setDouble(const std::string& key, double value) { setObject(key, value); }
    void setString(const std::string& key, const std::string& value) { setObject(key, value); }
    void setDate(const std::string& key, PlistDate value) { setObject(key, value); }
    void removeObjectForKey(const std::string& key);

    // Writes what has not reached the file yet (after a failed write); answers whether the file
    // now holds every value set.
    bool synchronize(Error* error = nullptr);
    // Drops the values in memory and reads the file again.
    void reload();

    // Values set, over the registered defaults.
    PlistDictionary dictionaryRepresentation() const;

private:
    std::optional<PlistValue> lookup(const std::string& key) const;  // requires mutex_
    bool persist(Error* error);  // requires mutex_
    void load();                 // requires mutex_

    const std::string path_;
    mutable std::mutex mutex_;
    // Guarded by mutex_:
    PlistDictionary values_;
    PlistDictionary registered_;
    bool dirty_ = false;
};

}  // namespace quorvia
