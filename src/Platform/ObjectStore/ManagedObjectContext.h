#pragma once

#include "Platform/Error.h"
#include "Platform/ObjectID.h"
#include "Platform/ObjectStore/ContextQueue.h"
#include "Platform/ObjectStore/Predicate.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvia {

class EntityDescription;
class ManagedObject;
class ObjectModel;
class ObjectStore;
struct StoredRow;

enum class ConcurrencyType { PrivateQueue, MainQueue };

struct FetchRequest {
    std::string entityName;
    Predicate predicate;
    std::vector<SortDescriptor> sortDescriptors;  // none: primary-key order
    std::size_t fetchLimit = 0;                   // 0: no limit
};

// What one saved record carried: the values of the properties the save wrote (every
// property for an insert) and its many-to-many sets, by slot of its entity.
struct SavedObjectValues {
    std::int64_t version = 0;
    std::vector<std::pair<int, AttributeValue>> values;
    std::map<std::string, std::set<std::int64_t>> manySets;
};

// The did-save notification of a context: the identifiers of the records it inserted,
// updated and deleted, and the values that the save wrote.
struct ContextDidSave {
    bool reachedStore = false;  // the context saved into the store file, not into a parent
    // The save met rows changed by another context and took their values: even a context
    // that made these changes itself must merge them.
    bool resolvedConflicts = false;
    std::vector<ObjectID> inserted;
    std::vector<ObjectID> updated;
    std::vector<ObjectID> deleted;
    std::unordered_map<ObjectID, SavedObjectValues> values;

    std::set<ObjectID> objectIDs() const;
};

// A scratch pad of records over a store or over a parent context: an identity map (one
// record object per row), change tracking, fetches that see its own unsaved changes, and
// save in one transaction (or into the parent). Used only on its queue (`perform`).
//
// Conflicts are resolved property by property with the store's values winning: at save
// over a row that another context changed since it was read, and when merging another
// context's did-save.
class ManagedObjectContext : public std::enable_shared_from_this<ManagedObjectContext> {
public:
    static std::shared_ptr<ManagedObjectContext> create(ConcurrencyType type, std::shared_ptr<ContextQueue> queue);
    ~ManagedObjectContext();
    ManagedObjectContext(const ManagedObjectContext&) = delete;
    ManagedObjectContext& operator=(const ManagedObjectContext&) = delete;

    ConcurrencyType concurrencyType() const { return type_; }
    void setPersistentStore(std::shared_ptr<ObjectStore> store);
    const std::shared_ptr<ObjectStore>& persistentStore() const { return store_; }  // only when attached directly
    void setParentContext(std::shared_ptr<ManagedObjectContext> parent);
    const std::shared_ptr<ManagedObjectContext>& parentContext() const { return parent_; }
    // The store at the end of the parent chain.
    std::shared_ptr<ObjectStore> rootStore() const;
    const ObjectModel& model() const;

    void perform(std::function<void()> block);
    void performAndWait(const std::function<void()>& block);
    bool isOnQueue() const { return queue_->isCurrent(); }

    // Records.
    std::shared_ptr<ManagedObject> insertNewObject(const std::string& entityName);
    std::shared_ptr<ManagedObject> existingObjectWithID(const ObjectID& id, Error* error = nullptr);
    // The record, or none when it does not exist (any more).
    std::shared_ptr<ManagedObject> objectWithID(const ObjectID& id);
    std::shared_ptr<ManagedObject> objectRegisteredForID(const ObjectID& id) const;
    // Deletes the record and applies the delete rules of its relationships at once.
    void deleteObject(const std::shared_ptr<ManagedObject>& object);

    std::optional<std::vector<std::shared_ptr<ManagedObject>>> executeFetch(const FetchRequest& request, Error* error = nullptr);
    std::optional<std::size_t> count(const FetchRequest& request, Error* error = nullptr);
    // Whether `count` would be above zero, with the store's rows read only up to the first one
    // that has no unsaved changes here: a question asked of large folders at every transfer.
    std::optional<bool> exists(const FetchRequest& request, Error* error = nullptr);
    // Runs `body`, its questions of the store asked in one read of it (ObjectStore::readTogether);
    // `body` only asks, and waits for no other queue.
    void readTogether(const std::function<void()>& body);

    // Changes and saving.
    bool hasChanges() const;
    std::vector<std::shared_ptr<ManagedObject>> insertedObjects() const;
    std::vector<std::shared_ptr<ManagedObject>> updatedObjects() const;
    std::vector<std::shared_ptr<ManagedObject>> deletedObjects() const;
    // Keys are permanent from the insert on (handed out by the store), so this never fails.
    bool obtainPermanentIDs(const std::vector<std::shared_ptr<ManagedObject>>& objects, Error* error = nullptr);
    // Saves one level: into the store file, or into the parent context.
    bool save(Error* error = nullptr);
    // After this context's saved changes went on from its parent into the store file.
    void noteChangesReachedStore();
    void rollback();
    std::size_t registeredObjectCount() const { return registered_.size(); }

    using DidSaveObserver = std::function<void(const ContextDidSave&)>;
    int addDidSaveObserver(DidSaveObserver observer);
    void removeDidSaveObserver(int token);
    void mergeChangesFromContextDidSave(const ContextDidSave& notification);

    // What whoever opened the store does beside a record's own hooks, at the same moments: just
    // before its prepareForDeletion, just after its didChangeValueForKey. Called and installed
    // on the context's queue.
    struct RecordObserver {
        std::function<void(ManagedObject&)> willDelete;
        std::function<void(ManagedObject&, const std::string& key)> didChangeValue;
    };
    void addRecordObserver(RecordObserver observer) { recordObservers_.push_back(std::move(observer)); }

    // The tenant the store belongs to: the name of the folder that holds the store file,
    // unless set.
    std::string tenantID();
    void setTenantID(std::string tenantID) { tenantID_ = std::move(tenantID); }

    // Objects that live exactly as long as this context (its observers).
    void setAssociatedObject(const std::string& key, std::shared_ptr<void> object) { associated_[key] = std::move(object); }
    std::shared_ptr<void> associatedObject(const std::string& key) const;

private:
    friend class ManagedObject;
    struct Key {
        const EntityDescription* root;
        std::int64_t primaryKey;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept
        {
            return std::hash<const void*>{}(k.root) ^ (std::hash<std::int64_t>{}(k.primaryKey) << 1);
        }
    };
    using KeySet = std::unordered_set<Key, KeyHash>;

    ManagedObjectContext(ConcurrencyType type, std::shared_ptr<ContextQueue> queue);
    static Key keyOf(const ManagedObject& object);
    std::shared_ptr<ManagedObject> objectForKey(const EntityDescription& root, std::int64_t primaryKey);
    std::shared_ptr<ManagedObject> materialize(StoredRow&& row);
    void noteChanged(ManagedObject& object);
    void noteValueChanged(ManagedObject& object, const std::string& key);
    void applyDeleteRules(ManagedObject& object);
    void markDeleted(const std::shared_ptr<ManagedObject>& object);
    std::set<std::int64_t> loadManySet(const ManagedObject& object, const std::string& key);
    bool isDivergent(const Key& key) const { return divergent_.count(key) > 0; }
    std::vector<std::shared_ptr<ManagedObject>> changedCandidates() const;
    static void sortObjects(std::vector<std::shared_ptr<ManagedObject>>& objects, const std::vector<SortDescriptor>& sorts);
    void callWillSave();
    bool saveToStore(Error* error);
    bool saveToParent(Error* error);
    void absorbChildSave(const ContextDidSave& changes, const std::map<ObjectID, const EntityDescription*>& entities);
    ContextDidSave finishSave(bool reachedStore, std::vector<std::shared_ptr<ManagedObject>>& inserted,
                              std::vector<std::shared_ptr<ManagedObject>>& updated,
                              std::vector<std::shared_ptr<ManagedObject>>& deleted);
    void notify(const ContextDidSave& notification);
    ObjectID idOf(const ManagedObject& object) const;

    ConcurrencyType type_;
    std::shared_ptr<ContextQueue> queue_;
    std::shared_ptr<ObjectStore> store_;
    std::shared_ptr<ManagedObjectContext> parent_;
    std::optional<std::string> tenantID_;
    std::map<std::string, std::shared_ptr<void>> associated_;

    std::unordered_map<Key, std::shared_ptr<ManagedObject>, KeyHash> registered_;
    KeySet inserted_;
    KeySet deleted_;
    KeySet touched_;          // records with a set value since the last save
    KeySet divergent_;        // records whose values may differ from the store's rows
    KeySet deletedPending_;   // deleted here and saved into the parent, maybe not yet in the store
    std::map<const ManagedObject*, std::vector<int>> resolvedSlots_;  // during a save: store values taken
    mutable std::mutex observersMutex_;  // observers may be removed from another queue
    std::map<int, DidSaveObserver> observers_;
    int nextObserver_ = 1;
    std::vector<RecordObserver> recordObservers_;
    bool saving_ = false;
};

}  // namespace quorvia
