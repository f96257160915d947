#pragma once

#include "Platform/ObjectStore/AttributeValue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace quorvia {

class EntityDescription;
class ManagedObject;

// A filter over the records of one entity. It is evaluated two ways that always agree: in
// memory over records a context holds with unsaved changes, and as SQL with every value
// bound as a parameter (never spliced into the text). Prefix tests compare the leading
// characters exactly; they are never turned into LIKE, whose "_" and "%" are wildcards and
// which folds case.
class Predicate {
public:
    enum class Op { True, Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual, In, BeginsWith, Contains, And, Or, Not };

    Predicate() = default;  // matches every record

    static Predicate equal(std::string key, AttributeValue value) { return compare(Op::Equal, std::move(key), std::move(value)); }
    static Predicate notEqual(std::string key, AttributeValue value) { return compare(Op::NotEqual, std::move(key), std::move(value)); }
    static Predicate less(std::string key, AttributeValue value) { return compare(Op::Less, std::move(key), std::move(value)); }
    static Predicate lessOrEqual(std::string key, AttributeValue value) { return compare(Op::LessOrEqual, std::move(key), std::move(value)); }
    static Predicate greater(std::string key, AttributeValue value) { return compare(Op::Greater, std::move(key), std::move(value)); }
    static Predicate greaterOrEqual(std::string key, AttributeValue value) { return compare(Op::GreaterOrEqual, std::move(key), std::move(value)); }
    static Predicate isNil(std::string key) { return equal(std::move(key), AttributeValue{}); }
    static Predicate notNil(std::string key) { return notEqual(std::move(key), AttributeValue{}); }
    static Predicate in(std::string key, std::vector<AttributeValue> values);
    static Predicate beginsWith(std::string key, std::string prefix);
    // A many-to-many relationship that holds the record with the given primary key.
    static Predicate contains(std::string key, std::int64_t primaryKey);
    // A to-one relationship that points at the record with the given primary key.
    static Predicate relatesTo(std::string key, std::int64_t primaryKey) { return equal(std::move(key), AttributeValue{primaryKey}); }

    Predicate operator&&(const Predicate& other) const { return combine(Op::And, *this, other); }
    Predicate operator||(const Predicate& other) const { return combine(Op::Or, *this, other); }
    Predicate operator!() const;

    Op op() const { return op_; }
    bool matchesAll() const { return op_ == Op::True; }

    bool evaluate(const ManagedObject& object) const;

    // SQL for the WHERE clause over the entity's table aliased "t0"; parameters appended.
    std::string sql(const EntityDescription& entity, std::vector<AttributeValue>& parameters) const;
    std::string description() const;

private:
    static Predicate compare(Op op, std::string key, AttributeValue value);
    static Predicate combine(Op op, const Predicate& a, const Predicate& b);

    Op op_ = Op::True;
    std::string key_;
    AttributeValue value_;
    std::vector<AttributeValue> values_;
    std::vector<std::shared_ptr<const Predicate>> operands_;
};

// AttributeValue helpers so that call sites read like the queries they stand for.
inline AttributeValue V(bool b) { return AttributeValue{std::int64_t{b ? 1 : 0}}; }
inline AttributeValue V(int i) { return AttributeValue{std::int64_t{i}}; }
inline AttributeValue V(std::int64_t i) { return AttributeValue{i}; }
inline AttributeValue V(double d) { return AttributeValue{d}; }
inline AttributeValue V(const char* s) { return AttributeValue{std::string(s)}; }
inline AttributeValue V(std::string s) { return AttributeValue{std::move(s)}; }
inline AttributeValue V(Date d) { return AttributeValue{d}; }

struct SortDescriptor {
    std::string key;
    bool ascending = true;
    bool caseInsensitive = false;
};

}  // namespace quorvia
