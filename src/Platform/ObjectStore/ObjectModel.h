#pragma once

#include "Platform/ObjectStore/AttributeValue.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvia {

class ManagedObject;

enum class AttributeType { Integer, Double, Boolean, String, Date };

// What a delete does to the records on the other side of a relationship.
enum class DeleteRule { Nullify, Cascade };

struct AttributeDescription {
    std::string name;
    AttributeType type = AttributeType::String;
    AttributeValue defaultValue;      // given to new records; absent unless set
    bool indexed = false;
};

struct RelationshipDescription {
    std::string name;
    std::string destination;
    std::string inverse;
    bool toMany = false;
    DeleteRule deleteRule = DeleteRule::Nullify;
    bool indexed = false;    // to-one only: an index on the column
};

class EntityDescription;

// One stored property of an entity's rows: an attribute or a to-one relationship, both of
// which are a column of the entity's table and a slot of the record's values.
struct PropertyDescription {
    std::string name;
    std::string column;      // "Z" + upper-case name
    int slot = 0;            // index into a record's values, the same in every sub-entity
    bool isRelationship = false;
    AttributeType type = AttributeType::Integer;  // relationships hold the target's Z_PK
    AttributeValue defaultValue;
    bool indexed = false;
    const RelationshipDescription* relationship = nullptr;
    const EntityDescription* destination = nullptr;
};

// A to-many relationship: either the other side of a to-one (rows point at us through
// `inverseProperty`) or many-to-many through a join table.
struct ToManyDescription {
    const RelationshipDescription* relationship = nullptr;
    const EntityDescription* destination = nullptr;
    const PropertyDescription* inverseProperty = nullptr;  // set for one-to-many
    // Many-to-many: the join table and whether our rows are in its first column.
    std::string joinTable;
    std::string ownColumn;
    std::string otherColumn;
};

class EntityDescription {
public:
    using Factory = std::function<std::shared_ptr<ManagedObject>()>;

    EntityDescription(std::string name, std::string parentName, Factory factory);

    EntityDescription& attribute(std::string name, AttributeType type, AttributeValue defaultValue = {}, bool indexed = false);
    EntityDescription& toOne(std::string name, std::string destination, std::string inverse,
                             DeleteRule rule = DeleteRule::Nullify, bool indexed = true);
    EntityDescription& toMany(std::string name, std::string destination, std::string inverse,
                              DeleteRule rule = DeleteRule::Nullify);
    // An index over several properties of this entity (or inherited ones), in that order, for
    // lookups that test them together.
    EntityDescription& index(std::vector<std::string> propertyNames);

    const std::string& name() const { return name_; }
    int number() const { return number_; }
    const EntityDescription* parent() const { return parent_; }
    const EntityDescription* root() const { return root_; }
    const std::string& tableName() const { return tableName_; }
    const std::vector<const EntityDescription*>& subentities() const { return subentities_; }
    // This entity and every entity below it, for fetches on a common base.
    const std::vector<int>& kindNumbers() const { return kindNumbers_; }
    bool isKindOf(const EntityDescription* other) const;

    // Every stored property, inherited ones first.
    const std::vector<PropertyDescription>& properties() const { return properties_; }
    const PropertyDescription* property(const std::string& name) const;
    const std::vector<ToManyDescription>& toManyRelationships() const { return toManys_; }
    const ToManyDescription* toManyRelationship(const std::string& name) const;
    int slotCount() const { return static_cast<int>(properties_.size()); }

    std::shared_ptr<ManagedObject> make() const { return factory_(); }

private:
    friend class ObjectModel;
    std::string name_;
    std::string parentName_;
    Factory factory_;
    std::vector<AttributeDescription> ownAttributes_;
    std::vector<RelationshipDescription> ownRelationships_;
    std::vector<std::vector<std::string>> compoundIndexes_;

    int number_ = 0;
    const EntityDescription* parent_ = nullptr;
    const EntityDescription* root_ = nullptr;
    std::string tableName_;
    std::vector<const EntityDescription*> subentities_;
    std::vector<int> kindNumbers_;
    std::vector<PropertyDescription> properties_;
    std::unordered_map<std::string, int> propertyIndex_;
    std::vector<ToManyDescription> toManys_;
};

// One table of the store: a root entity's rows, with the columns of every entity below it.
struct TableDescription {
    std::string name;
    const EntityDescription* root = nullptr;
    std::vector<const PropertyDescription*> columns;  // unique by column name
    std::vector<std::vector<std::string>> compoundIndexes;  // column names per index
};

struct JoinTableDescription {
    std::string name;
    std::string firstColumn;
    std::string secondColumn;
};

// The entities of one kind of store and its version. Built once in code, then frozen by
// `finish()`, after which it is shared read-only between threads.
class ObjectModel {
public:
    ObjectModel(std::string name, int version);

    EntityDescription& entity(std::string name, std::string parentName, EntityDescription::Factory factory);
    void finish();

    const std::string& name() const { return name_; }
    int version() const { return version_; }
    const EntityDescription* entityNamed(const std::string& name) const;
    const EntityDescription* entityNumbered(int number) const;
    const std::vector<std::unique_ptr<EntityDescription>>& entities() const { return entities_; }
    const std::vector<TableDescription>& tables() const { return tables_; }
    const std::vector<JoinTableDescription>& joinTables() const { return joinTables_; }

private:
    std::string name_;
    int version_;
    bool finished_ = false;
    std::vector<std::unique_ptr<EntityDescription>> entities_;
    std::map<std::string, EntityDescription*> byName_;
    std::vector<TableDescription> tables_;
    std::vector<JoinTableDescription> joinTables_;
};

}  // namespace quorvia
