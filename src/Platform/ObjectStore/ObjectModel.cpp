/*
 * Turns entity declarations into the tables, columns and relationship shapes that the store builds
 * its SQL from. Callers declare entities in chained calls, parents before children, and refer to
 * other entities by name; finish() then resolves the names in three passes. The first numbers the
 * entities and lays inherited and own properties out in slots, the second connects relationships
 * and names join tables, the third gathers one table per root entity. Numbers, parents, slots and
 * tables are empty until then, and a faulty declaration that a pass meets is thrown as an
 * exception.
 */
#include "Platform/ObjectStore/ObjectModel.h"

#include "Platform/Error.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace quorvia {

namespace {

// Goes through unsigned char because toupper is undefined for the negative values a plain char can
// hold. Names that differ only in case come out the same, which is why finish() looks for clashing
// columns.
std::string upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

[[noreturn]] void modelFault(const std::string& reason) { throw QVException(kQVIllegalStateException, reason); }

}  // namespace

EntityDescription::EntityDescription(std::string name, std::string parentName, Factory factory)
    : name_(std::move(name)), parentName_(std::move(parentName)), factory_(std::move(factory))
{
}

EntityDescription& EntityDescription::attribute(std::string name, AttributeType type, AttributeValue defaultValue, bool indexed)
{
    ownAttributes_.push_back({std::move(name), type, std::move(defaultValue), indexed});
    return *this;
}

EntityDescription& EntityDescription::index(std::vector<std::string> propertyNames)
{
    compoundIndexes_.push_back(std::move(propertyNames));
    return *this;
}

EntityDescription& EntityDescription::toOne(std::string name, std::string destination, std::string inverse,
                                            DeleteRule rule, bool indexed)
{
    ownRelationships_.push_back({std::move(name), std::move(destination), std::move(inverse), false, rule, indexed});
    return *this;
}

EntityDescription& EntityDescription::toMany(std::string name, std::string destination, std::string inverse, DeleteRule rule)
{
    ownRelationships_.push_back({std::move(name), std::move(destination), std::move(inverse), true, rule, false});
    return *this;
}

// Starts at the entity itself, so an entity is a kind of itself. A null argument gives false.
// Before finish() the parents are not linked yet and only the entity itself matches.
bool EntityDescription::isKindOf(const EntityDescription* other) const
{
    for (auto e = this; e; e = e->parent_)
        if (e == other)
            return true;
    return false;
}

// The result points into properties_, so it holds only while that vector does not grow. finish()
// keeps such pointers from its second pass on, when the slots of all entities are laid out.
const PropertyDescription* EntityDescription::property(const std::string& name) const
{
    auto it = propertyIndex_.find(name);
    return it == propertyIndex_.end() ? nullptr : &properties_[it->second];
}

const ToManyDescription* EntityDescription::toManyRelationship(const std::string& name) const
{
    for (const auto& t : toManys_)
        if (t.relationship->name == name)
            return &t;
    return nullptr;
}

ObjectModel::ObjectModel(std::string name, int version) : name_(std::move(name)), version_(version) {}

EntityDescription& ObjectModel::entity(std::string name, std::string parentName, EntityDescription::Factory factory)
{
    // Numbers, slots and tables are worked out once, so an entity added later would have none of
    // them.
    if (finished_)
        modelFault("object model " + name_ + " is already finished");
    auto e = std::make_unique<EntityDescription>(name, std::move(parentName), std::move(factory));
    // The reference stays good while more entities are declared: entities_ holds owning pointers,
    // and its growth moves the pointers, not the entities.
    auto& ref = *e;
    byName_[name] = e.get();
    entities_.push_back(std::move(e));
    return ref;
}

const EntityDescription* ObjectModel::entityNamed(const std::string& name) const
{
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

const EntityDescription* ObjectModel::entityNumbered(int number) const
{
    // Numbers start at 1, so number 1 is entities_[0]. The store passes in numbers read from its
    // file, which may lie outside the model; those give null.
    if (number < 1 || number > static_cast<int>(entities_.size()))
        return nullptr;
    return entities_[number - 1].get();
}

void ObjectModel::finish()
{
    // The passes below append to vectors, so running them again would double the properties and
    // tables.
    if (finished_)
        return;
    // Entities, parents first: numbers, roots, tables and stored properties.
    int number = 0;
    for (auto& e : entities_) {
        e->number_ = ++number;
        if (!e->parentName_.empty()) {
            // Numbers are given in declaration order, so a parent that still has number 0 comes
            // later. The entity already has its own number here, so being its own parent needs a
            // separate test.
            auto it = byName_.find(e->parentName_);
            if (it == byName_.end() || it->second->number_ == 0 || it->second == e.get())
                modelFault("entity " + e->name_ + " must follow its parent " + e->parentName_);
            e->parent_ = it->second;
            it->second->subentities_.push_back(e.get());
            // Copying the parent's list first keeps each inherited property in the same slot. With
            // a parent that has slots 0 to 2, the first property declared here gets slot 3.
            e->properties_ = e->parent_->properties_;
            e->propertyIndex_ = e->parent_->propertyIndex_;
        }
        e->root_ = e->parent_ ? e->parent_->root_ : e.get();
        e->tableName_ = "Z" + upper(e->root_->name_);

        // Also refuses a name that the entity inherited, since the parent's index was copied
        // before.
        auto add = [&](PropertyDescription p) {
            if (e->propertyIndex_.count(p.name))
                modelFault("property " + p.name + " declared twice in " + e->name_);
            p.slot = static_cast<int>(e->properties_.size());
            e->propertyIndex_[p.name] = p.slot;
            e->properties_.push_back(std::move(p));
        };
        for (const auto& a : e->ownAttributes_) {
            PropertyDescription p;
            p.name = a.name;
            p.column = "Z" + upper(a.name);
            p.type = a.type;
            p.defaultValue = a.defaultValue;
            p.indexed = a.indexed;
            add(std::move(p));
        }
        for (const auto& r : e->ownRelationships_) {
            if (r.toMany)
                continue;
            PropertyDescription p;
            p.name = r.name;
            p.column = "Z" + upper(r.name);
            p.isRelationship = true;
            p.relationship = &r;
            p.indexed = r.indexed;
            add(std::move(p));
        }
        // Each ancestor learns of the new entity, whose own number then goes to the front of its
        // own list. With 2 below 1 and 3 below 2, entity 1 ends with 1, 2, 3 and entity 2 with 2,
        // 3.
        for (auto a = e->parent_; a; a = a->parent_)
            const_cast<EntityDescription*>(a)->kindNumbers_.push_back(e->number_);
        e->kindNumbers_.insert(e->kindNumbers_.begin(), e->number_);
    }

    // Relationship destinations and to-many shapes (a sub-entity inherits its parent's).
    for (auto& e : entities_) {
        // Destinations need a pass of their own because a relationship may name an entity declared
        // after it.
        for (auto& p : e->properties_) {
            if (!p.isRelationship)
                continue;
            p.destination = entityNamed(p.relationship->destination);
            if (!p.destination)
                modelFault("relationship " + p.name + " of " + e->name_ + " has no destination");
        }
        if (e->parent_)
            e->toManys_ = e->parent_->toManys_;
        for (const auto& r : e->ownRelationships_) {
            if (!r.toMany)
                continue;
            ToManyDescription t;
            t.relationship = &r;
            t.destination = entityNamed(r.destination);
            if (!t.destination)
                modelFault("relationship " + r.name + " of " + e->name_ + " has no destination");
            // property() knows stored properties only. An inverse found there is a to-one column,
            // so the rows over there point here; an inverse that is itself to-many has no column
            // and leads to a join table.
            if (auto inverse = t.destination->property(r.inverse)) {
                t.inverseProperty = inverse;
            } else {
                // Many-to-many: the entity with the lower number owns the join table.
                const EntityDescription* other = t.destination;
                // Both sides must work out the same names on their own. For labels of entity 2
                // with inverse notes of entity 5, each side gets table Z_2LABELS with columns
                // Z_2NOTES and Z_5LABELS; entity 2 takes the first as its own column, entity 5 the
                // second.
                bool owner = e->number_ < other->number_;
                int ownerNumber = owner ? e->number_ : other->number_;
                int otherNumber = owner ? other->number_ : e->number_;
                std::string ownerRelationship = upper(owner ? r.name : r.inverse);
                std::string otherRelationship = upper(owner ? r.inverse : r.name);
                t.joinTable = "Z_" + std::to_string(ownerNumber) + ownerRelationship;
                std::string ownerColumn = "Z_" + std::to_string(ownerNumber) + otherRelationship;
                std::string otherColumn = "Z_" + std::to_string(otherNumber) + ownerRelationship;
                t.ownColumn = owner ? ownerColumn : otherColumn;
                t.otherColumn = owner ? otherColumn : ownerColumn;
                if (owner)
                    joinTables_.push_back({t.joinTable, ownerColumn, otherColumn});
            }
            e->toManys_.push_back(std::move(t));
        }
    }

    // Tables: one per root, with the union of the columns of its entity tree.
    for (auto& e : entities_) {
        if (e->parent_)
            continue;
        TableDescription table{e->tableName_, e.get(), {}, {}};
        std::map<std::string, const PropertyDescription*> seen;
        for (int n : e->kindNumbers_) {
            for (const auto& p : entities_[n - 1]->properties_) {
                // Sub-entities repeat inherited columns, and siblings may share one through a
                // property of the same name; the first description met is kept. Different names
                // for one column, such as url and URL, are refused.
                auto [it, inserted] = seen.emplace(p.column, &p);
                if (inserted)
                    table.columns.push_back(&p);
                else if (it->second->name != p.name)
                    modelFault("column " + p.column + " used twice in " + table.name);
            }
            const auto& kind = *entities_[n - 1];
            for (const auto& names : kind.compoundIndexes_) {
                std::vector<std::string> columns;
                for (const auto& name : names) {
                    // Looked up in the entity that declared the index, so inherited properties can
                    // be named too.
                    auto p = kind.property(name);
                    if (!p)
                        modelFault("index of " + kind.name_ + " names no property " + name);
                    columns.push_back(p->column);
                }
                table.compoundIndexes.push_back(std::move(columns));
            }
        }
        tables_.push_back(std::move(table));
    }
    finished_ = true;
}

}  // namespace quorvia
