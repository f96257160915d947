#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace quorvia {

// A point in time as seconds since the Unix epoch (fractions kept).
struct Date {
    double seconds = 0;

    static Date now();
    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

// One stored property value. Every attribute may be absent (`std::monostate`); flags are
// integers 0 and 1, as the store keeps them.
using AttributeValue = std::variant<std::monostate, std::int64_t, double, std::string, Date>;

inline bool isNull(const AttributeValue& v) { return std::holds_alternative<std::monostate>(v); }

// Reads used by the record accessors: absent numbers read as 0, absent flags as false.
std::int64_t valueToInt(const AttributeValue& v);
double valueToDouble(const AttributeValue& v);
bool valueToBool(const AttributeValue& v);
std::string valueToString(const AttributeValue& v);

// Total order used by sorting and comparisons: absent first, numbers compared numerically,
// texts by bytes. Values of different kinds order by kind.
int compareValues(const AttributeValue& a, const AttributeValue& b);
// Case-folding comparison of texts (ASCII and Latin letters); other kinds as compareValues.
int compareValuesCaseInsensitive(const AttributeValue& a, const AttributeValue& b);
bool valuesEqual(const AttributeValue& a, const AttributeValue& b);

std::string describeValue(const AttributeValue& v);

}  // namespace quorvia
