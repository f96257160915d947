/*
 * Models a property list as a tree of PlistValue variants and declares its conversion to and from
 * bytes and files. Leaves sit directly in the variant, while nesting goes through PlistArray and
 * PlistDictionary, which box their children. Input becomes an optional value, which callers narrow
 * with the typed reads; output takes a value and a chosen format. The error pointer may be left
 * out, so the return value alone tells success.
 */
#pragma once

#include "Platform/Error.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvia {

// Declared ahead because the variant names both classes before either is defined.
class PlistArray;
class PlistDictionary;

// A property-list date: seconds since 2001-01-01 00:00:00 UTC.
struct PlistDate {
    // Fractions and negative values are allowed: 86400 is 2001-01-02 00:00:00 UTC, -1 the last
    // second of 2000.
    double secondsSinceReferenceDate = 0;

    static PlistDate fromTimePoint(std::chrono::system_clock::time_point time);
    static PlistDate now();
    std::chrono::system_clock::time_point timePoint() const;
    // Comparing doubles gives a partial ordering: a NaN date is neither equal to nor ordered
    // against another.
    friend auto operator<=>(const PlistDate&, const PlistDate&) = default;
};

struct PlistData {
    // Raw bytes that may include zeros, so rely on size(). The wrapper keeps data apart from text
    // in the variant.
    std::string bytes;
    friend bool operator==(const PlistData&, const PlistData&) = default;
};

// The reference of keyed archives ("CF$UID").
struct PlistUID {
    std::uint64_t value = 0;
    friend bool operator==(const PlistUID&, const PlistUID&) = default;
};

using PlistValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, PlistDate, PlistData, PlistUID,
                                PlistArray, PlistDictionary>;

// Boxed so that PlistValue can hold arrays of itself; copies are deep.
class PlistArray {
public:
    PlistArray();
    // Elements of an initializer list are const and get copied; the vector constructor lets a
    // caller move large content in.
    PlistArray(std::initializer_list<PlistValue> items);
    explicit PlistArray(std::vector<PlistValue> items);
    PlistArray(const PlistArray& other);
    PlistArray(PlistArray&& other) noexcept;
    PlistArray& operator=(const PlistArray& other);
    PlistArray& operator=(PlistArray&& other) noexcept;
    // Defined out of line: destroying the box needs a complete PlistValue, which exists only once
    // PlistDictionary is defined too.
    ~PlistArray();

    std::vector<PlistValue>& items();
    const std::vector<PlistValue>& items() const;
    std::size_t size() const;
    const PlistValue& operator[](std::size_t index) const;
    void push_back(PlistValue value);
    std::vector<PlistValue>::const_iterator begin() const;
    std::vector<PlistValue>::const_iterator end() const;
    friend bool operator==(const PlistArray& a, const PlistArray& b);

private:
    std::unique_ptr<std::vector<PlistValue>> items_;  // never null
};

class PlistDictionary {
public:
    using Map = std::map<std::string, PlistValue>;

    PlistDictionary();
    PlistDictionary(std::initializer_list<std::pair<const std::string, PlistValue>> entries);
    explicit PlistDictionary(Map entries);
    PlistDictionary(const PlistDictionary& other);
    PlistDictionary(PlistDictionary&& other) noexcept;
    PlistDictionary& operator=(const PlistDictionary& other);
    PlistDictionary& operator=(PlistDictionary&& other) noexcept;
    ~PlistDictionary();

    Map& entries();
    const Map& entries() const;
    std::size_t size() const;
    // Null when absent.
    const PlistValue* find(const std::string& key) const;
    PlistValue& operator[](const std::string& key);
    void erase(const std::string& key);
    // Follows std::map's key order, not insertion order: "B" comes before "a", and "item10" before
    // "item2".
    Map::const_iterator begin() const;
    Map::const_iterator end() const;
    friend bool operator==(const PlistDictionary& a, const PlistDictionary& b);

private:
    std::unique_ptr<Map> entries_;  // never null
};

enum class PlistFormat { XML, Binary };

inline constexpr const char* kPropertyListErrorDomain = "PropertyListErrorDomain";
inline constexpr long kPropertyListMalformedError = 1;

// Parses either format. A value that is empty, malformed or a null node answers nothing.
std::optional<PlistValue> parsePropertyList(std::string_view bytes, Error* error = nullptr);
// Binary output can hold zero bytes, so pass it on with its size, not as a C string.
std::string serializePropertyList(const PlistValue& value, PlistFormat format);

std::optional<PlistValue> readPropertyList(const std::string& path, Error* error = nullptr);
// Written atomically (see writeFileAtomically).
bool writePropertyList(const std::string& path, const PlistValue& value, PlistFormat format, Error* error = nullptr,
                       unsigned mode = 0600);

// Typed reads: null when the value has another type.
const std::string* plistString(const PlistValue& value);
const PlistArray* plistArray(const PlistValue& value);
// The result borrows from the value, so keep the value alive and unchanged while using it.
const PlistDictionary* plistDictionary(const PlistValue& value);

}  // namespace quorvia
