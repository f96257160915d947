/*
 * Builds binary property lists by appending bytes, so that items encoded beforehand are copied in
 * as they are. A flat dictionary is first turned into its key objects followed by its value
 * objects, with the start of each noted. The document writer then works out the object numbers,
 * writes the root, the items' array and the items, and closes with the offset table and the
 * trailer. References are written before the objects they point to, so the order of writing must
 * match the numbering exactly.
 */
#include "Platform/PlistAssembly.h"

#include <bit>
#include <cstring>
#include <variant>

namespace quorvia {

namespace {

// Big-endian, `size` bytes.
void appendNumber(std::string& out, std::uint64_t value, int size)
{
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The result is a power of two, which appendInteger relies on: 300 takes 2 bytes, 70000 takes 4.
int bytesFor(std::uint64_t value)
{
    if (value <= 0xff)
        return 1;
    if (value <= 0xffff)
        return 2;
    if (value <= 0xffffffffULL)
        return 4;
    return 8;
}

void appendInteger(std::string& out, std::int64_t value)
{
    // Only the eight-byte form is signed.
    const int size = value < 0 ? 8 : bytesFor(static_cast<std::uint64_t>(value));
    // The low bits hold the exponent of the width, not the width itself: 300 takes 2 bytes, so it
    // is written as 11 01 2c.
    out.push_back(static_cast<char>(0x10 | std::countr_zero(static_cast<unsigned>(size))));
    appendNumber(out, static_cast<std::uint64_t>(value), size);
}

// A marker with its count, which does not fit the low four bits from 15 on.
void appendMarker(std::string& out, unsigned char kind, std::uint64_t count)
{
    if (count < 15) {
        out.push_back(static_cast<char>(kind | count));
        return;
    }
    // Low bits of 15 say that the count follows as an integer object: an array of 20 starts with
    // af 10 14.
    out.push_back(static_cast<char>(kind | 0x0f));
    appendInteger(out, static_cast<std::int64_t>(count));
}

void appendDouble(std::string& out, unsigned char marker, double value)
{
    out.push_back(static_cast<char>(marker));
    appendNumber(out, std::bit_cast<std::uint64_t>(value), 8);
}

// UTF-16 code units of valid UTF-8; nothing for anything else.
std::optional<std::u16string> utf16(const std::string& text)
{
    std::u16string units;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // A length of 0 marks a byte that cannot start a character: a continuation byte, or 0xf8
        // and above.
        int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return std::nullopt;
        char32_t point = length == 1 ? lead : length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f) : (lead & 0x07);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 0x2)
                return std::nullopt;
            point = (point << 6) | (next & 0x3f);
        }
        // Indexed by length, to refuse overlong forms: c0 80 decodes to 0, below the 0x80 that two
        // bytes must reach.
        static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kSmallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
            return std::nullopt;
        // A point past 0xffff becomes a surrogate pair: 0x1f600 less 0x10000 is 0xf600, which
        // gives d83d and de00.
        if (point >= 0x10000) {
            point -= 0x10000;
            units.push_back(static_cast<char16_t>(0xd800 + (point >> 10)));
            units.push_back(static_cast<char16_t>(0xdc00 + (point & 0x3ff)));
        } else {
            units.push_back(static_cast<char16_t>(point));
        }
        i += length;
    }
    return units;
}

bool appendString(std::string& out, const std::string& text)
{
    bool ascii = true;
    for (char c : text)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        appendMarker(out, 0x50, text.size());
        out += text;
        return true;
    }
    // Converted before the marker is written, as the count is needed first; invalid text thus
    // leaves `out` untouched.
    auto units = utf16(text);
    if (!units)
        return false;
    // The count is in 16-bit units, not bytes: the two UTF-8 bytes c3 a9 become 61 00 e9.
    appendMarker(out, 0x60, units->size());
    for (char16_t unit : *units)
        appendNumber(out, unit, 2);
    return true;
}

// One plain value as one object; false for what has no such form here.
bool appendLeaf(std::string& out, const PlistValue& value)
{
    if (const auto* flag = std::get_if<bool>(&value)) {
        out.push_back(*flag ? '\x09' : '\x08');
        return true;
    }
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        appendInteger(out, *number);
        return true;
    }
    if (const auto* number = std::get_if<double>(&value)) {
        appendDouble(out, 0x23, *number);
        return true;
    }
    if (const auto* date = std::get_if<PlistDate>(&value)) {
        appendDouble(out, 0x33, date->secondsSinceReferenceDate);
        return true;
    }
    if (const auto* data = std::get_if<PlistData>(&value)) {
        appendMarker(out, 0x40, data->bytes.size());
        out += data->bytes;
        return true;
    }
    if (const auto* text = std::get_if<std::string>(&value))
        return appendString(out, *text);
    // Nulls, UIDs, arrays and dictionaries end here, and encode then gives up the whole
    // dictionary.
    return false;
}

}  // namespace

std::optional<EncodedPlistDictionary> EncodedPlistDictionary::encode(const PlistDictionary& dictionary)
{
    EncodedPlistDictionary encoded;
    encoded.entryCount_ = dictionary.size();
    for (const auto& [key, value] : dictionary) {
        encoded.offsets_.push_back(encoded.objects_.size());
        if (!appendString(encoded.objects_, key))
            return std::nullopt;
    }
    // A second pass over the unchanged dictionary gives the same order, so with n entries the key
    // of entry i is object i and its value is object n + i.
    for (const auto& [key, value] : dictionary) {
        encoded.offsets_.push_back(encoded.objects_.size());
        if (!appendLeaf(encoded.objects_, value))
            return std::nullopt;
    }
    return encoded;
}

std::optional<std::string> serializeBinaryPlistWithItems(
    const PlistDictionary& root, const std::string& itemsKey,
    const std::vector<std::shared_ptr<const EncodedPlistDictionary>>& items)
{
    // The items' key is added separately below; an entry of the same name left in the copy would
    // put the key in twice.
    PlistDictionary plain = root;
    plain.erase(itemsKey);
    auto rootObjects = EncodedPlistDictionary::encode(plain);
    if (!rootObjects)
        return std::nullopt;
    std::string itemsKeyObject;
    if (!appendString(itemsKeyObject, itemsKey))
        return std::nullopt;

    // Object numbers: the root dictionary, its keys (the items' key last), its values (the
    // items' array last), then each item: its dictionary, its keys, its values.
    const std::uint64_t rootEntries = rootObjects->entryCount() + 1;
    // A dictionary counts itself plus a key and a value for each entry. With two plain root
    // entries and one item of three, rootEntries is 3 and the total is 7 + 7 = 14.
    std::uint64_t objectCount = 1 + 2 * rootEntries;
    for (const auto& item : items)
        objectCount += 1 + 2 * item->entryCount();
    // The highest number sets the width, not the count: 256 objects still fit one-byte references.
    const int referenceSize = bytesFor(objectCount - 1);

    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objectCount);
    auto appendReferences = [&](std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t number = first; number < first + count; ++number)
            appendNumber(out, number, referenceSize);
    };
    // Copies objects byte for byte and notes where each lands in `out`. This works because keys
    // and plain values hold no object numbers or offsets of their own.
    auto appendEncoded = [&](const EncodedPlistDictionary& encoded, std::size_t from, std::size_t count) {
        for (std::size_t index = from; index < from + count; ++index) {
            offsets.push_back(out.size());
            const std::size_t end = index + 1 < encoded.offsets_.size() ? encoded.offsets_[index + 1] : encoded.objects_.size();
            out.append(encoded.objects_, encoded.offsets_[index], end - encoded.offsets_[index]);
        }
    };

    const std::uint64_t plainEntries = rootObjects->entryCount();
    offsets.push_back(out.size());
    appendMarker(out, 0xd0, rootEntries);
    appendReferences(1, rootEntries);
    appendReferences(1 + rootEntries, rootEntries);
    appendEncoded(*rootObjects, 0, plainEntries);
    // The items' key goes between the plain keys and the plain values, which makes it number
    // rootEntries, the last of the keys.
    offsets.push_back(out.size());
    out += itemsKeyObject;
    appendEncoded(*rootObjects, plainEntries, plainEntries);

    // With rootEntries 3, the keys are 1 to 3 and the values 4 to 6, so the array, the last value,
    // is 6.
    const std::uint64_t arrayNumber = 2 * rootEntries;
    offsets.push_back(out.size());
    appendMarker(out, 0xa0, items.size());
    std::uint64_t next = arrayNumber + 1;
    // Each step skips a whole item, its dictionary, keys and values, to reach the number the loop
    // below will give the next one.
    for (const auto& item : items) {
        appendNumber(out, next, referenceSize);
        next += 1 + 2 * item->entryCount();
    }
    for (const auto& item : items) {
        // One offset is noted for each object, so the size before the push is the number of the
        // item's dictionary.
        const std::uint64_t number = offsets.size();
        const std::uint64_t entries = item->entryCount();
        offsets.push_back(out.size());
        appendMarker(out, 0xd0, entries);
        appendReferences(number + 1, entries);
        appendReferences(number + 1 + entries, entries);
        appendEncoded(*item, 0, 2 * entries);
    }

    const std::uint64_t tableOffset = out.size();
    // The table starts after the last object, so a width that holds its offset holds all the
    // others.
    const int offsetSize = bytesFor(tableOffset);
    for (std::uint64_t offset : offsets)
        appendNumber(out, offset, offsetSize);
    out.append(6, '\0');
    out.push_back('\0');  // sort version
    out.push_back(static_cast<char>(offsetSize));
    out.push_back(static_cast<char>(referenceSize));
    appendNumber(out, objectCount, 8);
    appendNumber(out, 0, 8);  // the root is object 0
    appendNumber(out, tableOffset, 8);
    return out;
}

}  // namespace quorvia
