/*
 * Implements the property-list values and converts them to and from libplist's nodes, leaving the
 * XML and binary formats to that library. Parsing builds a node tree, copies it into values that
 * own their contents, and frees the tree; serializing goes the opposite way. The file functions
 * wrap these two with reading and atomic writing. Arrays and dictionaries keep their contents
 * behind a pointer that the constructors here always fill and the members follow unchecked.
 */
#include "Platform/PropertyList.h"

#include "Platform/AtomicFile.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <plist/plist.h>

namespace quorvia {

// --- dates -------------------------------------------------------------------------------

namespace {
// 2001-01-01 00:00:00 UTC in Unix time.
constexpr double kReferenceDateUnixSeconds = 978307200.0;
}  // namespace

PlistDate PlistDate::fromTimePoint(std::chrono::system_clock::time_point time)
{
    auto unixSeconds = std::chrono::duration<double>(time.time_since_epoch()).count();
    // Dates count from 2001, not 1970: Unix second 978307260 becomes 60, and earlier times than
    // 2001 come out negative.
    return PlistDate{unixSeconds - kReferenceDateUnixSeconds};
}

PlistDate PlistDate::now()
{
    return fromTimePoint(std::chrono::system_clock::now());
}

std::chrono::system_clock::time_point PlistDate::timePoint() const
{
    // The cast cuts to the clock's tick, and a double of this size resolves only some tenths of a
    // microsecond, so a time point may not come back exactly.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(secondsSinceReferenceDate + kReferenceDateUnixSeconds)));
}

// --- boxed containers --------------------------------------------------------------------

PlistArray::PlistArray() : items_(std::make_unique<std::vector<PlistValue>>()) {}
PlistArray::PlistArray(std::initializer_list<PlistValue> items) : items_(std::make_unique<std::vector<PlistValue>>(items)) {}
PlistArray::PlistArray(std::vector<PlistValue> items) : items_(std::make_unique<std::vector<PlistValue>>(std::move(items))) {}
PlistArray::PlistArray(const PlistArray& other) : items_(std::make_unique<std::vector<PlistValue>>(*other.items_)) {}
// Swapping with a fresh vector leaves the moved-from array empty but usable; taking its pointer
// would leave it null, and size() or begin() would then crash.
PlistArray::PlistArray(PlistArray&& other) noexcept : items_(std::make_unique<std::vector<PlistValue>>())
{
    items_.swap(other.items_);
}
PlistArray& PlistArray::operator=(const PlistArray& other)
{
    if (this != &other)
        *items_ = *other.items_;
    return *this;
}
// The old contents pass to `other` and live until it is changed or destroyed. Moving an array onto
// itself changes nothing.
PlistArray& PlistArray::operator=(PlistArray&& other) noexcept
{
    items_.swap(other.items_);
    return *this;
}
PlistArray::~PlistArray() = default;
std::vector<PlistValue>& PlistArray::items() { return *items_; }
const std::vector<PlistValue>& PlistArray::items() const { return *items_; }
std::size_t PlistArray::size() const { return items_->size(); }
// The index is not checked and must be below size().
const PlistValue& PlistArray::operator[](std::size_t index) const { return (*items_)[index]; }
void PlistArray::push_back(PlistValue value) { items_->push_back(std::move(value)); }
std::vector<PlistValue>::const_iterator PlistArray::begin() const { return items_->cbegin(); }
std::vector<PlistValue>::const_iterator PlistArray::end() const { return items_->cend(); }
// Compares the contents, not the pointers, so a copy equals its source.
bool operator==(const PlistArray& a, const PlistArray& b) { return *a.items_ == *b.items_; }

PlistDictionary::PlistDictionary() : entries_(std::make_unique<Map>()) {}
PlistDictionary::PlistDictionary(std::initializer_list<std::pair<const std::string, PlistValue>> entries)
    : entries_(std::make_unique<Map>(entries))
{
}
PlistDictionary::PlistDictionary(Map entries) : entries_(std::make_unique<Map>(std::move(entries))) {}
PlistDictionary::PlistDictionary(const PlistDictionary& other) : entries_(std::make_unique<Map>(*other.entries_)) {}
// Like the array's move, this leaves the source an empty map rather than a null pointer.
PlistDictionary::PlistDictionary(PlistDictionary&& other) noexcept : entries_(std::make_unique<Map>())
{
    entries_.swap(other.entries_);
}
PlistDictionary& PlistDictionary::operator=(const PlistDictionary& other)
{
    if (this != &other)
        *entries_ = *other.entries_;
    return *this;
}
PlistDictionary& PlistDictionary::operator=(PlistDictionary&& other) noexcept
{
    entries_.swap(other.entries_);
    return *this;
}
PlistDictionary::~PlistDictionary() = default;
PlistDictionary::Map& PlistDictionary::entries() { return *entries_; }
const PlistDictionary::Map& PlistDictionary::entries() const { return *entries_; }
std::size_t PlistDictionary::size() const { return entries_->size(); }
// Null means that the key is absent; a key that holds a null value still gives a pointer. The
// pointer leads into the map, so it must not be used after the entry is erased.
const PlistValue* PlistDictionary::find(const std::string& key) const
{
    auto it = entries_->find(key);
    return it == entries_->end() ? nullptr : &it->second;
}
// An absent key is added by the mere lookup; use find to ask without changing the dictionary.
PlistValue& PlistDictionary::operator[](const std::string& key) { return (*entries_)[key]; }
void PlistDictionary::erase(const std::string& key) { entries_->erase(key); }
PlistDictionary::Map::const_iterator PlistDictionary::begin() const { return entries_->cbegin(); }
PlistDictionary::Map::const_iterator PlistDictionary::end() const { return entries_->cend(); }
bool operator==(const PlistDictionary& a, const PlistDictionary& b) { return *a.entries_ == *b.entries_; }

const std::string* plistString(const PlistValue& value) { return std::get_if<std::string>(&value); }
const PlistArray* plistArray(const PlistValue& value) { return std::get_if<PlistArray>(&value); }
const PlistDictionary* plistDictionary(const PlistValue& value) { return std::get_if<PlistDictionary>(&value); }

// --- conversion to and from libplist nodes -----------------------------------------------

namespace {

// Freeing a node frees everything below it, so a Node may hold only the root of a tree. A child
// belongs to its parent, and owning it here as well would free it twice.
struct NodeDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Declared ahead because ToNode calls it for nested items, and it in turn visits with ToNode.
plist_t toNode(const PlistValue& value);

struct ToNode {
    // A null value has no property-list form; it is written as an empty string.
    plist_t operator()(std::monostate) const { return plist_new_string(""); }
    plist_t operator()(bool flag) const { return plist_new_bool(flag ? 1 : 0); }
    plist_t operator()(std::int64_t number) const { return plist_new_uint(static_cast<std::uint64_t>(number)); }
    plist_t operator()(double number) const { return plist_new_real(number); }
    plist_t operator()(const std::string& text) const { return plist_new_string(text.c_str()); }
    plist_t operator()(const PlistDate& date) const
    {
        // Floor, unlike truncation, keeps the fraction from going negative before 2001: -1.25
        // becomes -2 seconds and 750000 microseconds, which fromNode adds up to -1.25 again.
        double whole = std::floor(date.secondsSinceReferenceDate);
        auto microseconds = static_cast<std::int32_t>(std::lround((date.secondsSinceReferenceDate - whole) * 1e6));
        return plist_new_date(static_cast<std::int32_t>(whole), microseconds);
    }
    plist_t operator()(const PlistData& data) const
    {
        return plist_new_data(data.bytes.data(), static_cast<std::uint64_t>(data.bytes.size()));
    }
    plist_t operator()(const PlistUID& uid) const { return plist_new_uid(uid.value); }
    plist_t operator()(const PlistArray& array) const
    {
        // Appending hands each new child to the array, so the caller has just the returned node to
        // free.
        plist_t node = plist_new_array();
        for (const auto& item : array)
            plist_array_append_item(node, toNode(item));
        return node;
    }
    plist_t operator()(const PlistDictionary& dictionary) const
    {
        plist_t node = plist_new_dict();
        for (const auto& [key, item] : dictionary)
            plist_dict_set_item(node, key.c_str(), toNode(item));
        return node;
    }
};

plist_t toNode(const PlistValue& value)
{
    return std::visit(ToNode{}, value);
}

// Copies the node and, by recursion, all below it. The result keeps no pointer into the tree,
// which parsePropertyList frees right afterwards.
PlistValue fromNode(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return flag != 0;
    }
    case PLIST_UINT: {
        std::uint64_t number = 0;
        plist_get_uint_val(node, &number);
        return static_cast<std::int64_t>(number);
    }
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        return number;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        // libplist returns an allocated copy of the text, to be freed here once the string holds
        // its own.
        char* text = nullptr;
        if (plist_get_node_type(node) == PLIST_STRING)
            plist_get_string_val(node, &text);
        else
            plist_get_key_val(node, &text);
        std::string result = text ? text : "";
        std::free(text);
        return result;
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0, microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        return PlistDate{seconds + microseconds / 1e6};
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        std::uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        // The length is passed along because data may contain zero bytes; a null pointer gives
        // empty data.
        PlistData data{std::string(bytes ? bytes : "", bytes ? length : 0)};
        std::free(bytes);
        return data;
    }
    case PLIST_UID: {
        std::uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        return PlistUID{uid};
    }
    case PLIST_ARRAY: {
        PlistArray array;
        const std::uint32_t count = plist_array_get_size(node);
        for (std::uint32_t i = 0; i < count; ++i)
            array.push_back(fromNode(plist_array_get_item(node, i)));
        return array;
    }
    case PLIST_DICT: {
        PlistDictionary dictionary;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iterator, &key, &item);
            // A null key marks the end of the entries. The key is an allocated copy, freed in each
            // round, while the item still belongs to the tree and must not be freed.
            if (!key)
                break;
            dictionary[key] = fromNode(item);
            std::free(key);
        }
        std::free(iterator);
        // XML has no UID element: keyed archives write {"CF$UID": n}, which reads back as the UID.
        if (dictionary.size() == 1) {
            // Only a lone entry with an integer value counts: {"CF$UID": 7} becomes UID 7, while a
            // second key or a text value leaves an ordinary dictionary.
            if (auto* uid = dictionary.find("CF$UID"); uid && std::holds_alternative<std::int64_t>(*uid))
                return PlistUID{static_cast<std::uint64_t>(std::get<std::int64_t>(*uid))};
        }
        return dictionary;
    }
    default:
        // A node type without a case above becomes a null value and does not fail the whole parse.
        return std::monostate{};
    }
}

bool malformed(Error* error, const std::string& message)
{
    if (error)
        *error = Error{kPropertyListErrorDomain, kPropertyListMalformedError, message, {}};
    return false;
}

}  // namespace

std::optional<PlistValue> parsePropertyList(std::string_view bytes, Error* error)
{
    // libplist takes a 32-bit length, so longer input is refused before the cast below could
    // shorten it: 4294967297 bytes would pass as 1.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        malformed(error, "not a property list");
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    // The root starts out null, and its staying null is what counts as failure here.
    if (!root) {
        malformed(error, "not a property list");
        return std::nullopt;
    }
    // Owned before the conversion, so the tree is freed even if fromNode throws.
    Node owner(root);
    return fromNode(root);
}

std::string serializePropertyList(const PlistValue& value, PlistFormat format)
{
    Node node(toNode(value));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    if (format == PlistFormat::XML)
        plist_to_xml(node.get(), &bytes, &length);
    else
        plist_to_bin(node.get(), &bytes, &length);
    // Copied by length, since the binary form contains zero bytes. When libplist hands back no
    // buffer, the result is an empty string.
    std::string result(bytes ? bytes : "", bytes ? length : 0);
    if (format == PlistFormat::XML)
        plist_to_xml_free(bytes);
    else
        plist_to_bin_free(bytes);
    return result;
}

std::optional<PlistValue> readPropertyList(const std::string& path, Error* error)
{
    auto bytes = readWholeFile(path, error);
    if (!bytes)
        return std::nullopt;
    // Parse errors are collected apart from the caller's, so that the path can be put in front, as
    // in "/a.plist: not a property list". A failed read has already returned above, with `error`
    // passed to readWholeFile.
    Error parseError;
    auto value = parsePropertyList(*bytes, &parseError);
    if (!value && error) {
        parseError.message = path + ": " + parseError.message;
        *error = parseError;
    }
    return value;
}

bool writePropertyList(const std::string& path, const PlistValue& value, PlistFormat format, Error* error, unsigned mode)
{
    // The value is serialized in full before the file function is called, so an exception during
    // conversion leaves the file as it was.
    return writeFileAtomically(path, serializePropertyList(value, format), error, static_cast<mode_t>(mode));
}

}  // namespace quorvia
