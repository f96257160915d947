#pragma once

#include "Platform/ObjectID.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Predicate.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class EntityDescription;
class ManagedObject;

// Reads, creates, deletes and saves the records of one entity in one context. Used only on
// that context's queue; it takes no lock of its own.
class GenericDao {
public:
    using Objects = std::vector<std::shared_ptr<ManagedObject>>;

    // Without a context the DAO works, from its first use, on the general store's main
    // context as the installed provider gives it.
    GenericDao(std::string entityName, std::vector<SortDescriptor> defaultSortDescriptors);
    GenericDao(std::shared_ptr<ManagedObjectContext> moc, std::string entityName, std::vector<SortDescriptor> defaultSortDescriptors);
    virtual ~GenericDao() = default;

    using ContextProvider = std::function<std::shared_ptr<ManagedObjectContext>()>;
    static void setDefaultContextProvider(ContextProvider provider);

    const std::shared_ptr<ManagedObjectContext>& moc();
    const EntityDescription& entityDescription();
    const std::string& entityName() const { return entityName_; }
    const std::vector<SortDescriptor>& defaultSortDescriptors() const { return defaultSortDescriptors_; }
    const std::string& attributeID() const { return attributeID_; }

    // Queries. A failed fetch is logged and gives no array.
    FetchRequest fetchRequest() const;
    std::optional<Objects> fetchObjects(const Predicate& predicate, const std::vector<SortDescriptor>& sortDescriptors);
    std::optional<Objects> fetchObjects(const Predicate& predicate) { return fetchObjects(predicate, {}); }
    Objects findAllObjects();
    std::size_t countWithPredicate(const Predicate& predicate);
    bool isEmpty();

    // By identity: `attributeID` equal to a string or an integer; of several, the last in the
    // default sort.
    std::shared_ptr<ManagedObject> findObjectByID(const AttributeValue& id);
    Objects findAllObjectsByIDs(const std::optional<std::vector<AttributeValue>>& ids, const std::vector<SortDescriptor>& sortDescriptors = {});
    std::shared_ptr<ManagedObject> objectWithMID(const std::optional<ObjectID>& id, bool allowNull = false);
    // Records whose "preserveMarker" is absent or differs from the marker.
    Objects findOrphansWithMarker(const std::string& marker);

    std::shared_ptr<ManagedObject> insertNewObject();
    std::shared_ptr<ManagedObject> getExistingOrNewObject(const AttributeValue& id);

    bool deleteObject(const std::shared_ptr<ManagedObject>& object, bool andSave);
    bool deleteEntityWithID(const AttributeValue& id, bool andSave);
    bool deleteEntities(const Objects& objects, bool andSave);
    bool deleteAll();

    // One level (into the parent context or the store file); logs and raises
    // kQVManagedObjectContextSaveException on failure.
    bool save();
    // Up to the store file; logs and raises kQVManagedObjectContextSaveException on failure.
    bool saveToPersistentStore();

private:
    std::shared_ptr<ManagedObjectContext> moc_;
    const EntityDescription* entityDescription_ = nullptr;
    std::string entityName_;
    std::vector<SortDescriptor> defaultSortDescriptors_;
    std::string attributeID_ = "entityID";
};

// The typed face of a DAO for one record class: its entity name and default sort, and the
// queries answering that class.
template <class Record>
class EntityDao : public GenericDao {
public:
    using Ptr = std::shared_ptr<Record>;
    using List = std::vector<Ptr>;

    explicit EntityDao(std::string sortKey = "entityID")
        : GenericDao(Record::kEntityName, {SortDescriptor{std::move(sortKey), true, false}})
    {
    }
    explicit EntityDao(std::shared_ptr<ManagedObjectContext> moc, std::string sortKey = "entityID")
        : GenericDao(std::move(moc), Record::kEntityName, {SortDescriptor{std::move(sortKey), true, false}})
    {
    }

    static List cast(const std::optional<Objects>& objects)
    {
        List out;
        if (!objects)
            return out;
        out.reserve(objects->size());
        for (const auto& o : *objects)
            if (auto r = std::dynamic_pointer_cast<Record>(o))
                out.push_back(std::move(r));
        return out;
    }

    std::optional<List> fetchWithPredicate(const Predicate& predicate, const std::vector<SortDescriptor>& sortDescriptors = {})
    {
        auto objects = fetchObjects(predicate, sortDescriptors);
        if (!objects)
            return std::nullopt;
        return cast(objects);
    }
    List findAll() { return cast(findAllObjects()); }
    Ptr findByID(const AttributeValue& id) { return std::dynamic_pointer_cast<Record>(findObjectByID(id)); }
    Ptr findByID(const std::string& id) { return findByID(AttributeValue{id}); }
    Ptr findByID(const char* id) { return findByID(AttributeValue{std::string(id)}); }
    Ptr findByID(const std::optional<std::string>& id) { return id ? findByID(*id) : nullptr; }
    List findAllByIDs(const std::optional<std::vector<AttributeValue>>& ids, const std::vector<SortDescriptor>& sortDescriptors = {})
    {
        return cast(findAllObjectsByIDs(ids, sortDescriptors));
    }
    Ptr objectWithID(const std::optional<ObjectID>& id, bool allowNull = false)
    {
        return std::dynamic_pointer_cast<Record>(objectWithMID(id, allowNull));
    }
    List findOrphans(const std::string& marker) { return cast(findOrphansWithMarker(marker)); }
    Ptr insertNew() { return std::dynamic_pointer_cast<Record>(insertNewObject()); }
    Ptr getExistingOrNew(const std::string& id) { return std::dynamic_pointer_cast<Record>(getExistingOrNewObject(AttributeValue{id})); }
};

}  // namespace quorvia
