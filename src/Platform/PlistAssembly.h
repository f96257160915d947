#pragma once

#include "Platform/PropertyList.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

// A dictionary of plain values (strings, numbers, booleans, dates, data) encoded once as
// binary property-list objects, so that it can be placed into many documents without being
// encoded again. Immutable once made; safe to share between threads.
class EncodedPlistDictionary {
public:
    // Nothing for a dictionary that holds a container, a null, a reference, or text that is
    // not valid UTF-8 (the general writer decides what becomes of those).
    static std::optional<EncodedPlistDictionary> encode(const PlistDictionary& dictionary);

    std::size_t entryCount() const { return entryCount_; }

private:
    friend std::optional<std::string> serializeBinaryPlistWithItems(
        const PlistDictionary&, const std::string&, const std::vector<std::shared_ptr<const EncodedPlistDictionary>>&);
    std::size_t entryCount_ = 0;
    std::string objects_;                   // keys in order, then values in the same order
    std::vector<std::uint64_t> offsets_;    // where each of those objects starts in `objects_`
};

// A binary property list whose root dictionary holds the entries of `root` (plain values only)
// and, under `itemsKey`, an array of the encoded dictionaries in their order. Reads back like
// `serializePropertyList` of the same tree. Nothing when `root` holds anything but plain values.
std::optional<std::string> serializeBinaryPlistWithItems(
    const PlistDictionary& root, const std::string& itemsKey,
    const std::vector<std::shared_ptr<const EncodedPlistDictionary>>& items);

}  // namespace quorvia
