/*
 * Builds filter trees and turns them into an in-memory test, parameterised SQL or readable text.
 * The factories and operators fill op_ and just the fields that operator needs; evaluate(), sql()
 * and description() then switch on op_ and recurse through operands_. How an operator treats
 * absent values is written out in both evaluate() and sql(), so a change to one needs the same
 * change in the other. sql() appends values to the caller's vector in the order of the question
 * marks in its text.
 */
#include "Platform/ObjectStore/Predicate.h"

#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/ObjectStore/ObjectModel.h"
#include "Platform/Error.h"

#include <fmt/format.h>

namespace quorvia {

namespace {

// Counts characters by skipping UTF-8 continuation bytes, whose top two bits are 10. For "né",
// bytes 6E C3 A9, the last byte masks to 0x80 and is skipped, giving 2 where size() gives 3.
std::size_t utf8Length(const std::string& s)
{
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// Shared by description() and sql(). The four ordering operators go into SQL text as they stand,
// so their spelling must stay valid SQL.
const char* opText(Predicate::Op op)
{
    switch (op) {
    case Predicate::Op::Equal: return "==";
    case Predicate::Op::NotEqual: return "!=";
    case Predicate::Op::Less: return "<";
    case Predicate::Op::LessOrEqual: return "<=";
    case Predicate::Op::Greater: return ">";
    case Predicate::Op::GreaterOrEqual: return ">=";
    case Predicate::Op::In: return "IN";
    case Predicate::Op::BeginsWith: return "BEGINSWITH";
    case Predicate::Op::Contains: return "CONTAINS";
    case Predicate::Op::And: return "AND";
    case Predicate::Op::Or: return "OR";
    default: return "";
    }
}

}  // namespace

Predicate Predicate::compare(Op op, std::string key, AttributeValue value)
{
    Predicate p;
    p.op_ = op;
    p.key_ = std::move(key);
    p.value_ = std::move(value);
    return p;
}

// The operands are copied into shared const nodes, so the result does not depend on the lifetime
// of a or b, and copies of a predicate can share subtrees.
Predicate Predicate::combine(Op op, const Predicate& a, const Predicate& b)
{
    Predicate p;
    p.op_ = op;
    p.operands_ = {std::make_shared<const Predicate>(a), std::make_shared<const Predicate>(b)};
    return p;
}

Predicate Predicate::in(std::string key, std::vector<AttributeValue> values)
{
    Predicate p;
    p.op_ = Op::In;
    p.key_ = std::move(key);
    p.values_ = std::move(values);
    return p;
}

Predicate Predicate::beginsWith(std::string key, std::string prefix) { return compare(Op::BeginsWith, std::move(key), AttributeValue{std::move(prefix)}); }

Predicate Predicate::contains(std::string key, std::int64_t primaryKey) { return compare(Op::Contains, std::move(key), AttributeValue{primaryKey}); }

Predicate Predicate::operator!() const
{
    Predicate p;
    p.op_ = Op::Not;
    p.operands_ = {std::make_shared<const Predicate>(*this)};
    return p;
}

bool Predicate::evaluate(const ManagedObject& object) const
{
    switch (op_) {
    case Op::True:
        return true;
    case Op::And:
        return operands_[0]->evaluate(object) && operands_[1]->evaluate(object);
    case Op::Or:
        return operands_[0]->evaluate(object) || operands_[1]->evaluate(object);
    case Op::Not:
        return !operands_[0]->evaluate(object);
    case Op::Contains:
        return object.relatedKeysContain(key_, valueToInt(value_));
    default:
        break;
    }
    // Only operators that compare an attribute get this far; the combining ones returned above, as
    // their key_ is empty.
    AttributeValue v = object.value(key_);
    switch (op_) {
    case Op::Equal:
        return isNull(value_) ? isNull(v) : (!isNull(v) && compareValues(v, value_) == 0);
    // An absent attribute counts as different from any present value: with value_ 3, records
    // holding 4 or nothing match.
    case Op::NotEqual:
        return isNull(value_) ? !isNull(v) : (isNull(v) || compareValues(v, value_) != 0);
    case Op::Less:
        return !isNull(v) && compareValues(v, value_) < 0;
    case Op::LessOrEqual:
        return !isNull(v) && compareValues(v, value_) <= 0;
    case Op::Greater:
        return !isNull(v) && compareValues(v, value_) > 0;
    case Op::GreaterOrEqual:
        return !isNull(v) && compareValues(v, value_) >= 0;
    case Op::In:
        if (isNull(v))
            return false;
        for (const auto& candidate : values_)
            if (compareValues(v, candidate) == 0)
                return true;
        return false;
    case Op::BeginsWith: {
        // A null or non-string attribute leaves s null and fails. A string shorter than the prefix
        // fails too: "re" against "report" compares just the two characters there are and comes
        // out unequal.
        auto s = std::get_if<std::string>(&v);
        const auto& prefix = std::get<std::string>(value_);
        return s && s->compare(0, prefix.size(), prefix) == 0;
    }
    default:
        return false;
    }
}

// Table and column names come from the entity's model, while values go only into parameters. If an
// unknown key throws, values appended by operands compiled earlier stay in the vector.
std::string Predicate::sql(const EntityDescription& entity, std::vector<AttributeValue>& parameters) const
{
    switch (op_) {
    case Op::True:
        return "1";
    case Op::And:
    case Op::Or: {
        // Parameters follow the text left to right, so the operands are compiled in order.
        auto left = operands_[0]->sql(entity, parameters);
        auto right = operands_[1]->sql(entity, parameters);
        return "(" + left + (op_ == Op::And ? " AND " : " OR ") + right + ")";
    }
    // With a NULL column, "t0.x < ?" yields NULL, IFNULL makes it 0 and NOT gives 1, the same
    // answer as !false in evaluate().
    case Op::Not:
        // Comparisons with an absent value give NULL in SQL; NOT must see false there.
        return "(NOT IFNULL(" + operands_[0]->sql(entity, parameters) + ", 0))";
    case Op::Contains: {
        // The key names a relationship kept in a join table, not a column of t0, so it is resolved
        // here, before the property lookup below.
        auto toMany = entity.toManyRelationship(key_);
        if (!toMany || toMany->joinTable.empty())
            throw QVException(kQVIllegalInvocationException, "CONTAINS needs a many-to-many relationship: " + key_);
        parameters.push_back(value_);
        return "EXISTS (SELECT 1 FROM " + toMany->joinTable + " j WHERE j." + toMany->ownColumn + " = t0.Z_PK AND j." +
               toMany->otherColumn + " = ?)";
    }
    default:
        break;
    }
    auto property = entity.property(key_);
    if (!property)
        throw QVException(kQVIllegalInvocationException, "unknown key " + key_ + " for entity " + entity.name());
    std::string column = "t0." + property->column;
    switch (op_) {
    case Op::Equal:
        if (isNull(value_))
            return column + " IS NULL";
        parameters.push_back(value_);
        return column + " = ?";
    case Op::NotEqual:
        if (isNull(value_))
            return column + " IS NOT NULL";
        parameters.push_back(value_);
        // In SQL, NULL <> ? is NULL and would drop the row, so the IS NULL arm keeps records
        // without a value, as evaluate() does.
        return "(" + column + " IS NULL OR " + column + " <> ?)";
    case Op::Less:
    case Op::LessOrEqual:
    case Op::Greater:
    case Op::GreaterOrEqual:
        parameters.push_back(value_);
        return column + " " + opText(op_) + " ?";
    case Op::In: {
        // An empty list matches nothing, as the loop in evaluate() does when it has no candidates.
        if (values_.empty())
            return "0";
        std::string marks;
        // Adds one mark and one parameter per value, so three values give "?, ?, ?".
        for (const auto& v : values_) {
            marks += marks.empty() ? "?" : ", ?";
            parameters.push_back(v);
        }
        return column + " IN (" + marks + ")";
    }
    case Op::BeginsWith: {
        const auto& prefix = std::get<std::string>(value_);
        // The length is bound first because its mark comes first in the text. SQLite's substr
        // counts characters in text, so a byte count would take too many for a non-ASCII prefix
        // and the comparison would fail.
        parameters.emplace_back(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(utf8Length(prefix)));
        parameters.push_back(value_);
        return "substr(" + column + ", 1, ?) = ?";
    }
    default:
        return "0";
    }
}

std::string Predicate::description() const
{
    switch (op_) {
    case Op::True:
        return "TRUEPREDICATE";
    case Op::And:
    case Op::Or:
        return "(" + operands_[0]->description() + " " + opText(op_) + " " + operands_[1]->description() + ")";
    case Op::Not:
        // Needs no parentheses of its own, since And and Or already wrap themselves.
        return "NOT " + operands_[0]->description();
    case Op::In: {
        std::string list;
        for (const auto& v : values_)
            list += (list.empty() ? "" : ", ") + describeValue(v);
        return key_ + " IN {" + list + "}";
    }
    default:
        return key_ + " " + opText(op_) + " " + describeValue(value_);
    }
}

}  // namespace quorvia
