#pragma once

#include "Platform/Error.h"
#include "Platform/ObjectID.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvia {

class ValueList;
class ValueMap;

// The small value type of user infos: what a notification carries between subsystems.
using Value = std::variant<std::monostate, std::string, std::int64_t, double, bool, ValueList, ValueMap, Error, ObjectID>;
using UserInfo = std::map<std::string, Value>;

// A list of values. Boxed so that Value can hold lists of itself; copies are deep.
class ValueList {
public:
    ValueList();
    ValueList(std::initializer_list<Value> items);
    explicit ValueList(std::vector<Value> items);
    ValueList(const ValueList& other);
    ValueList(ValueList&& other) noexcept;
    ValueList& operator=(const ValueList& other);
    ValueList& operator=(ValueList&& other) noexcept;
    ~ValueList();

    std::vector<Value>& items();
    const std::vector<Value>& items() const;
    std::size_t size() const;
    bool empty() const;
    const Value& operator[](std::size_t index) const;
    void push_back(Value value);
    std::vector<Value>::const_iterator begin() const;
    std::vector<Value>::const_iterator end() const;

    friend bool operator==(const ValueList& a, const ValueList& b);

private:
    std::unique_ptr<std::vector<Value>> items_;  // never null
};

// A string-keyed map of values, boxed like ValueList.
class ValueMap {
public:
    ValueMap();
    ValueMap(std::initializer_list<std::pair<const std::string, Value>> entries);
    explicit ValueMap(UserInfo entries);
    ValueMap(const ValueMap& other);
    ValueMap(ValueMap&& other) noexcept;
    ValueMap& operator=(const ValueMap& other);
    ValueMap& operator=(ValueMap&& other) noexcept;
    ~ValueMap();

    UserInfo& entries();
    const UserInfo& entries() const;
    std::size_t size() const;
    bool empty() const;
    // Null when absent.
    const Value* find(const std::string& key) const;
    Value& operator[](const std::string& key);
    UserInfo::const_iterator begin() const;
    UserInfo::const_iterator end() const;

    friend bool operator==(const ValueMap& a, const ValueMap& b);

private:
    std::unique_ptr<UserInfo> entries_;  // never null
};

// Typed reads. Numbers convert between integer, double and bool as callers expect of a
// number; every other mismatch (and a missing key) reads as empty.
std::optional<std::string> stringValue(const Value& value);
std::optional<std::int64_t> integerValue(const Value& value);
std::optional<double> doubleValue(const Value& value);
std::optional<bool> boolValue(const Value& value);
const ValueList* listValue(const Value& value);
const ValueMap* mapValue(const Value& value);
std::optional<Error> errorValue(const Value& value);
std::optional<ObjectID> objectIDValue(const Value& value);

const Value* findValue(const UserInfo& info, const std::string& key);
std::optional<std::string> stringValue(const UserInfo& info, const std::string& key);
std::optional<std::int64_t> integerValue(const UserInfo& info, const std::string& key);
std::optional<double> doubleValue(const UserInfo& info, const std::string& key);
std::optional<bool> boolValue(const UserInfo& info, const std::string& key);
const ValueList* listValue(const UserInfo& info, const std::string& key);
const ValueMap* mapValue(const UserInfo& info, const std::string& key);
std::optional<Error> errorValue(const UserInfo& info, const std::string& key);
std::optional<ObjectID> objectIDValue(const UserInfo& info, const std::string& key);

// A readable rendering for logs: strings quoted, lists in parentheses, maps in braces.
std::string describe(const Value& value);
std::string describe(const UserInfo& info);

}  // namespace quorvia
