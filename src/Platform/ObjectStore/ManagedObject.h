#pragma once

#include "Platform/ObjectID.h"
#include "Platform/ObjectStore/AttributeValue.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvia {

class EntityDescription;
class ManagedObjectContext;

// A record of one entity, owned by one context and used only on that context's queue.
// Subclasses add typed accessors over `value`/`setValue` and may override the life-cycle
// hooks; other threads refer to a record by its `objectID`.
class ManagedObject : public std::enable_shared_from_this<ManagedObject> {
public:
    virtual ~ManagedObject() = default;
    ManagedObject(const ManagedObject&) = delete;
    ManagedObject& operator=(const ManagedObject&) = delete;

    const EntityDescription& entity() const { return *entity_; }
    const std::string& entityName() const;
    ObjectID objectID() const;
    std::int64_t primaryKey() const { return primaryKey_; }
    std::shared_ptr<ManagedObjectContext> managedObjectContext() const { return context_.lock(); }

    bool isInserted() const { return state_ == State::Inserted; }
    bool isUpdated() const;
    bool isDeleted() const { return state_ == State::Deleted; }
    // Removed from its context (deleted and saved, or deleted by another context's save).
    bool isInvalidated() const { return state_ == State::Invalidated; }
    bool hasChanges() const { return isInserted() || isDeleted() || isUpdated(); }

    // Attribute or to-one value by property name; to-one values are the target's primary key.
    AttributeValue value(const std::string& key) const;
    void setValue(const std::string& key, AttributeValue value);
    // Property names whose value differs from the last saved one.
    std::map<std::string, AttributeValue> changedValues() const;

    // Relationships.
    std::shared_ptr<ManagedObject> relatedObject(const std::string& key) const;
    void setRelatedObject(const std::string& key, const std::shared_ptr<ManagedObject>& target);
    std::vector<std::shared_ptr<ManagedObject>> relatedObjects(const std::string& key) const;
    void addRelatedObject(const std::string& key, const std::shared_ptr<ManagedObject>& target);
    void removeRelatedObject(const std::string& key, const std::shared_ptr<ManagedObject>& target);
    bool relatedKeysContain(const std::string& key, std::int64_t primaryKey) const;

    // Life-cycle hooks, called on the context's queue.
    virtual void awakeFromInsert() {}
    virtual void awakeFromFetch() {}
    virtual void willSave() {}
    virtual void didSave() {}
    virtual void prepareForDeletion() {}
    // After a value changed through a setter or a merge of another context's save; not for
    // primitive sets.
    virtual void didChangeValueForKey(const std::string& key) { (void)key; }

protected:
    ManagedObject() = default;

    // Typed reads for subclasses: absent numbers read 0, absent flags false, absent text "".
    std::string stringValue(const std::string& key) const { return valueToString(value(key)); }
    std::optional<std::string> optionalString(const std::string& key) const;
    std::int64_t intValue(const std::string& key) const { return valueToInt(value(key)); }
    std::optional<std::int64_t> optionalInt(const std::string& key) const;
    bool boolValue(const std::string& key) const { return valueToBool(value(key)); }
    std::optional<Date> dateValue(const std::string& key) const;
    void setString(const std::string& key, std::optional<std::string> v);
    void setInt(const std::string& key, std::optional<std::int64_t> v);
    void setBool(const std::string& key, bool v) { setValue(key, AttributeValue{std::int64_t{v ? 1 : 0}}); }
    // Stores a value without the change hook (still saved like any change).
    void setPrimitiveValue(const std::string& key, AttributeValue value);
    void setDate(const std::string& key, std::optional<Date> v);

    template <class T>
    std::shared_ptr<T> related(const std::string& key) const
    {
        return std::dynamic_pointer_cast<T>(relatedObject(key));
    }
    template <class T>
    std::vector<std::shared_ptr<T>> relatedAll(const std::string& key) const
    {
        std::vector<std::shared_ptr<T>> out;
        for (auto& o : relatedObjects(key))
            if (auto t = std::dynamic_pointer_cast<T>(o))
                out.push_back(std::move(t));
        return out;
    }

private:
    friend class ManagedObjectContext;
    enum class State { Registered, Inserted, Deleted, Invalidated };
    struct ManySet {
        bool loaded = false;
        bool changed = false;
        std::set<std::int64_t> keys;
    };

    int slotFor(const std::string& key) const;
    ManySet& manySet(const std::string& key) const;
    void setSlot(int slot, AttributeValue v, bool notify = true);
    const AttributeValue& snapshotAt(std::size_t slot) const { return snapshot_.empty() ? values_[slot] : snapshot_[slot]; }
    void keepSnapshot()
    {
        if (snapshot_.empty())
            snapshot_ = values_;
    }
    // Drops the snapshot once no value differs from it any more.
    void trimSnapshot();

    const EntityDescription* entity_ = nullptr;
    std::weak_ptr<ManagedObjectContext> context_;
    std::int64_t primaryKey_ = 0;
    State state_ = State::Registered;
    std::int64_t version_ = 0;           // Z_OPT of the row as last read or written
    std::vector<AttributeValue> values_;
    // The values as last read from or written to the store; empty while they equal values_,
    // so that unchanged records hold one copy.
    std::vector<AttributeValue> snapshot_;
    mutable std::map<std::string, ManySet> manySets_;
};

}  // namespace quorvia
