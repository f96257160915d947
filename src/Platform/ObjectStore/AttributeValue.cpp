/*
 * Reads, orders and prints the variant that holds one stored property value. The typed reads turn
 * a value of another kind into a default instead of failing. Comparison first ranks the two values
 * by kind and compares contents only within one rank; the case-insensitive form differs only when
 * both sides are texts, which it decodes and folds one code point at a time. Equality is defined
 * through the same ordering, so the two cannot disagree.
 */
#include "Platform/ObjectStore/AttributeValue.h"

#include <chrono>
#include <cmath>
#include <fmt/format.h>

namespace quorvia {

Date Date::now()
{
    using namespace std::chrono;
    return Date{duration<double>(system_clock::now().time_since_epoch()).count()};
}

// A double is cut toward zero (2.9 gives 2, -2.9 gives -2); texts, dates and absent values give 0.
std::int64_t valueToInt(const AttributeValue& v)
{
    if (auto i = std::get_if<std::int64_t>(&v))
        return *i;
    if (auto d = std::get_if<double>(&v))
        return static_cast<std::int64_t>(*d);
    return 0;
}

// Unlike valueToInt, this also reads a date, as its seconds.
double valueToDouble(const AttributeValue& v)
{
    if (auto i = std::get_if<std::int64_t>(&v))
        return static_cast<double>(*i);
    if (auto d = std::get_if<double>(&v))
        return *d;
    if (auto t = std::get_if<Date>(&v))
        return t->seconds;
    return 0;
}

// Goes through the integer read, so 0.5 is cut to 0 and reads as false.
bool valueToBool(const AttributeValue& v) { return valueToInt(v) != 0; }

std::string valueToString(const AttributeValue& v)
{
    if (auto s = std::get_if<std::string>(&v))
        return *s;
    return {};
}

namespace {

bool isNumber(const AttributeValue& v) { return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v); }

// Integers and doubles share a rank, so 2 and 2.5 compare by size and not by type.
int kindRank(const AttributeValue& v)
{
    if (isNull(v))
        return 0;
    if (isNumber(v))
        return 1;
    if (std::holds_alternative<Date>(v))
        return 2;
    return 3;
}

int sign(double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// Two integers are compared as integers because a double cannot tell neighbours apart above 2^53:
// 9007199254740993 would equal 9007199254740992.
int compareNumbers(const AttributeValue& a, const AttributeValue& b)
{
    auto ai = std::get_if<std::int64_t>(&a);
    auto bi = std::get_if<std::int64_t>(&b);
    if (ai && bi)
        return *ai < *bi ? -1 : (*ai > *bi ? 1 : 0);
    return sign(valueToDouble(a) - valueToDouble(b));
}

// Decodes one UTF-8 sequence; malformed bytes stand for themselves.
char32_t nextCodePoint(const std::string& s, std::size_t& i)
{
    // Moves i forward by at least one byte, which is what ends the loop in compareFolded. The
    // bytes C3 A9 give 3 from the lead byte, then 3 * 64 + 0x29 = 0xE9.
    auto c = static_cast<unsigned char>(s[i++]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = extra == 3 ? (c & 0x07) : extra == 2 ? (c & 0x0F) : extra == 1 ? (c & 0x1F) : c;
    for (int k = 0; k < extra && i < s.size(); ++k) {
        auto cc = static_cast<unsigned char>(s[i]);
        // A byte that does not continue the sequence is left unread, so the next call starts on
        // it.
        if ((cc & 0xC0) != 0x80)
            break;
        cp = (cp << 6) | (cc & 0x3F);
        ++i;
    }
    return cp;
}

char32_t foldCase(char32_t c)
{
    if (c >= 'A' && c <= 'Z')
        return c + 32;
    // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return c + 32;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // In these two runs the capital has the odd code and its small letter follows, so 0x139
        // becomes 0x13A; elsewhere in the block the capital is even, so 0x100 becomes 0x101.
        bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (oddUpper)
            return (c % 2 == 1) ? c + 1 : c;
        return (c % 2 == 0) ? c + 1 : c;
    }
    if (c >= 0x391 && c <= 0x3A9)
        return c + 32;
    if (c >= 0x410 && c <= 0x42F)
        return c + 32;
    // These Cyrillic capitals lie 80 below their small letters, not 32: 0x401 becomes 0x451.
    if (c >= 0x400 && c <= 0x40F)
        return c + 80;
    return c;
}

// Walks both texts in step with separate positions, since letters that fold alike may differ in
// byte length. When one text is a prefix of the other, the shorter comes first.
int compareFolded(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t ca = foldCase(nextCodePoint(a, i));
        char32_t cb = foldCase(nextCodePoint(b, j));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

}  // namespace

int compareValues(const AttributeValue& a, const AttributeValue& b)
{
    int ra = kindRank(a), rb = kindRank(b);
    if (ra != rb)
        return ra < rb ? -1 : 1;
    switch (ra) {
    case 0:
        return 0;
    case 1:
        return compareNumbers(a, b);
    case 2:
        return sign(std::get<Date>(a).seconds - std::get<Date>(b).seconds);
    default: {
        // The library promises only the sign of its result, so it is reduced to -1, 0 or 1.
        int c = std::get<std::string>(a).compare(std::get<std::string>(b));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    }
}

int compareValuesCaseInsensitive(const AttributeValue& a, const AttributeValue& b)
{
    auto as = std::get_if<std::string>(&a);
    auto bs = std::get_if<std::string>(&b);
    if (as && bs)
        return compareFolded(*as, *bs);
    return compareValues(a, b);
}

// The integer 1 and the double 1.0 are equal here; code that must notice a change of type compares
// the variant index as well.
bool valuesEqual(const AttributeValue& a, const AttributeValue& b) { return compareValues(a, b) == 0; }

std::string describeValue(const AttributeValue& v)
{
    if (isNull(v))
        return "nil";
    if (auto i = std::get_if<std::int64_t>(&v))
        return std::to_string(*i);
    if (auto d = std::get_if<double>(&v))
        return fmt::format("{}", *d);
    if (auto t = std::get_if<Date>(&v))
        return fmt::format("@{}", t->seconds);
    // Text is the one kind left at this point, so the get cannot throw.
    return std::get<std::string>(v);
}

}  // namespace quorvia
