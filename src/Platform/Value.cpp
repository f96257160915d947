/*
 * Implements the boxed list and map that let a Value contain further Values, the typed reads, and
 * the text rendering for logs. ValueList and ValueMap each own one heap container, and their
 * constructors and moves keep that pointer non-null, so the accessors dereference it without a
 * check. The typed reads have two layers: those taking a Value test which alternative it holds,
 * and those taking a UserInfo look up the key and pass the value on to the first kind. The
 * describe functions and Describer call one another, so nested lists and maps are rendered to
 * their full depth.
 */
#include "Platform/Value.h"

#include <cmath>

#include <fmt/format.h>

namespace quorvia {

// The members are defined here, where ValueList and ValueMap are both complete types; a vector of
// Value cannot be built or destroyed before that.
ValueList::ValueList() : items_(std::make_unique<std::vector<Value>>()) {}
ValueList::ValueList(std::initializer_list<Value> items) : items_(std::make_unique<std::vector<Value>>(items)) {}
ValueList::ValueList(std::vector<Value> items) : items_(std::make_unique<std::vector<Value>>(std::move(items))) {}
ValueList::ValueList(const ValueList& other) : items_(std::make_unique<std::vector<Value>>(*other.items_)) {}
// Starts with an empty box of its own and swaps, so the moved-from list is left empty but usable.
// Moving the pointer itself would leave null behind and break the accessors.
ValueList::ValueList(ValueList&& other) noexcept : items_(std::make_unique<std::vector<Value>>())
{
    items_.swap(other.items_);
}
ValueList& ValueList::operator=(const ValueList& other)
{
    // Assigns into the existing box, so a reference obtained from items() still refers to this
    // list afterwards.
    if (this != &other)
        *items_ = *other.items_;
    return *this;
}
ValueList& ValueList::operator=(ValueList&& other) noexcept
{
    // The source receives this list's former items, which live on until the source is destroyed or
    // changed. Both boxes stay non-null.
    items_.swap(other.items_);
    return *this;
}
ValueList::~ValueList() = default;

std::vector<Value>& ValueList::items() { return *items_; }
const std::vector<Value>& ValueList::items() const { return *items_; }
std::size_t ValueList::size() const { return items_->size(); }
bool ValueList::empty() const { return items_->empty(); }
// The index is not checked and must be below size().
const Value& ValueList::operator[](std::size_t index) const { return (*items_)[index]; }
void ValueList::push_back(Value value) { items_->push_back(std::move(value)); }
std::vector<Value>::const_iterator ValueList::begin() const { return items_->cbegin(); }
std::vector<Value>::const_iterator ValueList::end() const { return items_->cend(); }
// Compares contents, not boxes. Items must also hold the same alternative: the integer 1 and the
// double 1.0 are unequal.
bool operator==(const ValueList& a, const ValueList& b) { return *a.items_ == *b.items_; }

ValueMap::ValueMap() : entries_(std::make_unique<UserInfo>()) {}
ValueMap::ValueMap(std::initializer_list<std::pair<const std::string, Value>> entries)
    : entries_(std::make_unique<UserInfo>(entries))
{
}
ValueMap::ValueMap(UserInfo entries) : entries_(std::make_unique<UserInfo>(std::move(entries))) {}
ValueMap::ValueMap(const ValueMap& other) : entries_(std::make_unique<UserInfo>(*other.entries_)) {}
// Swaps with a fresh box for the same reason as the list's move: the source must keep a non-null,
// empty map.
ValueMap::ValueMap(ValueMap&& other) noexcept : entries_(std::make_unique<UserInfo>())
{
    entries_.swap(other.entries_);
}
ValueMap& ValueMap::operator=(const ValueMap& other)
{
    if (this != &other)
        *entries_ = *other.entries_;
    return *this;
}
ValueMap& ValueMap::operator=(ValueMap&& other) noexcept
{
    entries_.swap(other.entries_);
    return *this;
}
ValueMap::~ValueMap() = default;

UserInfo& ValueMap::entries() { return *entries_; }
const UserInfo& ValueMap::entries() const { return *entries_; }
std::size_t ValueMap::size() const { return entries_->size(); }
bool ValueMap::empty() const { return entries_->empty(); }
const Value* ValueMap::find(const std::string& key) const { return findValue(*entries_, key); }
// An absent key is inserted with a null value, since std::monostate is the variant's first
// alternative. Use find to look without changing the map.
Value& ValueMap::operator[](const std::string& key) { return (*entries_)[key]; }
UserInfo::const_iterator ValueMap::begin() const { return entries_->cbegin(); }
UserInfo::const_iterator ValueMap::end() const { return entries_->cend(); }
bool operator==(const ValueMap& a, const ValueMap& b) { return *a.entries_ == *b.entries_; }

std::optional<std::string> stringValue(const Value& value)
{
    if (auto* text = std::get_if<std::string>(&value))
        return *text;
    return std::nullopt;
}

std::optional<std::int64_t> integerValue(const Value& value)
{
    if (auto* number = std::get_if<std::int64_t>(&value))
        return *number;
    // The fraction is cut off toward zero: 2.9 gives 2 and -2.9 gives -2. NaN and the infinities
    // fall through and read as empty.
    if (auto* number = std::get_if<double>(&value); number && std::isfinite(*number))
        return static_cast<std::int64_t>(*number);
    if (auto* flag = std::get_if<bool>(&value))
        return *flag ? 1 : 0;
    return std::nullopt;
}

std::optional<double> doubleValue(const Value& value)
{
    if (auto* number = std::get_if<double>(&value))
        return *number;
    // Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold each of them
    // exactly.
    if (auto* number = std::get_if<std::int64_t>(&value))
        return static_cast<double>(*number);
    if (auto* flag = std::get_if<bool>(&value))
        return *flag ? 1.0 : 0.0;
    return std::nullopt;
}

std::optional<bool> boolValue(const Value& value)
{
    if (auto* flag = std::get_if<bool>(&value))
        return *flag;
    if (auto* number = std::get_if<std::int64_t>(&value))
        return *number != 0;
    // NaN compares unequal to zero and so reads as true; -0.0 reads as false.
    if (auto* number = std::get_if<double>(&value))
        return *number != 0.0;
    return std::nullopt;
}

const ValueList* listValue(const Value& value)
{
    // The pointer leads into the value itself, so it is good only while that value lives and keeps
    // holding a list.
    return std::get_if<ValueList>(&value);
}

const ValueMap* mapValue(const Value& value)
{
    return std::get_if<ValueMap>(&value);
}

std::optional<Error> errorValue(const Value& value)
{
    if (auto* error = std::get_if<Error>(&value))
        return *error;
    return std::nullopt;
}

std::optional<ObjectID> objectIDValue(const Value& value)
{
    if (auto* id = std::get_if<ObjectID>(&value))
        return *id;
    return std::nullopt;
}

const Value* findValue(const UserInfo& info, const std::string& key)
{
    // Uses find rather than operator[], which would need a mutable map and would insert the key.
    // The result points into the map and ends with its entry.
    auto it = info.find(key);
    return it == info.end() ? nullptr : &it->second;
}

namespace {
// Shared lookup for the keyed reads. Result{} is an empty optional or a null pointer, so a missing
// key gives the same answer as a value of the wrong type.
template <class Result, class Read>
Result readKey(const UserInfo& info, const std::string& key, Read read)
{
    const Value* value = findValue(info, key);
    if (!value)
        return Result{};
    return read(*value);
}
}  // namespace

std::optional<std::string> stringValue(const UserInfo& info, const std::string& key)
{
    return readKey<std::optional<std::string>>(info, key, [](const Value& v) { return stringValue(v); });
}
std::optional<std::int64_t> integerValue(const UserInfo& info, const std::string& key)
{
    return readKey<std::optional<std::int64_t>>(info, key, [](const Value& v) { return integerValue(v); });
}
std::optional<double> doubleValue(const UserInfo& info, const std::string& key)
{
    return readKey<std::optional<double>>(info, key, [](const Value& v) { return doubleValue(v); });
}
std::optional<bool> boolValue(const UserInfo& info, const std::string& key)
{
    return readKey<std::optional<bool>>(info, key, [](const Value& v) { return boolValue(v); });
}
const ValueList* listValue(const UserInfo& info, const std::string& key)
{
    // No copy is made: the list returned is the one inside info.
    return readKey<const ValueList*>(info, key, [](const Value& v) { return listValue(v); });
}
const ValueMap* mapValue(const UserInfo& info, const std::string& key)
{
    return readKey<const ValueMap*>(info, key, [](const Value& v) { return mapValue(v); });
}
std::optional<Error> errorValue(const UserInfo& info, const std::string& key)
{
    return readKey<std::optional<Error>>(info, key, [](const Value& v) { return errorValue(v); });
}
std::optional<ObjectID> objectIDValue(const UserInfo& info, const std::string& key)
{
    return readKey<std::optional<ObjectID>>(info, key, [](const Value& v) { return objectIDValue(v); });
}

namespace {
// std::visit picks the overload by the alternative held, so a new alternative in Value needs its
// rendering here as well.
struct Describer {
    std::string operator()(std::monostate) const { return "(null)"; }
    // Quotes inside the text are not escaped, so the output is for reading, not for parsing back.
    std::string operator()(const std::string& text) const { return fmt::format("\"{}\"", text); }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(double number) const { return fmt::format("{}", number); }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    std::string operator()(const ValueList& list) const
    {
        std::string out = "(";
        for (const auto& item : list) {
            // More than the opening parenthesis in the text means an item came before: 1 and true
            // give (1, true).
            if (out.size() > 1)
                out += ", ";
            out += describe(item);
        }
        return out + ")";
    }
    std::string operator()(const ValueMap& map) const { return describe(map.entries()); }
    std::string operator()(const Error& error) const { return error.description(); }
    std::string operator()(const ObjectID& id) const { return id.uri(); }
};
}  // namespace

std::string describe(const Value& value)
{
    return std::visit(Describer{}, value);
}

std::string describe(const UserInfo& info)
{
    std::string out = "{";
    for (const auto& [key, value] : info) {
        // Same separator test as for lists. Entries come in the map's key order, with keys
        // unquoted: {a = 1, b = true}.
        if (out.size() > 1)
            out += ", ";
        out += key + " = " + describe(value);
    }
    return out + "}";
}

}  // namespace quorvia
