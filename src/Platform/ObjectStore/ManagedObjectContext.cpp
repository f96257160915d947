/*
 * Keeps one live instance per record and carries its changes to a store or to a parent context.
 * Reads ask the root store for rows, reuse registered instances, and test records that differ from
 * their rows in memory. Changes collect in key sets: inserted_, touched_ and deleted_ hold what
 * the next save must carry, while divergent_ and deletedPending_ mark rows a read must not trust.
 * A save runs the hooks, writes or hands over the changes, resets that bookkeeping and then tells
 * the observers, whose notification another context can merge. Apart from the observer list and
 * the pending-changes board, this state has no lock and belongs to the context's queue.
 */
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include "Platform/Log.h"
#include "Platform/MemoryTrim.h"
#include "Platform/ObjectStore/ContextPendingChanges.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/ObjectStore/ObjectModel.h"
#include "Platform/ObjectStore/ObjectStore.h"
#include "Platform/ObjectStore/ObjectStoreError.h"
#include "Platform/ObjectStore/ViewEpoch.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <unordered_map>

namespace quorvia {

// An identifier present in more than one list appears once.
std::set<ObjectID> ContextDidSave::objectIDs() const
{
    std::set<ObjectID> ids(inserted.begin(), inserted.end());
    ids.insert(updated.begin(), updated.end());
    ids.insert(deleted.begin(), deleted.end());
    return ids;
}

namespace {

// Callers that do not want the reason pass null.
void setError(Error* out, Error error)
{
    if (out)
        *out = std::move(error);
}

// Stricter than valuesEqual: the types must match too, so an integer 1 replaced by 1.0 still
// counts as a change.
bool sameValue(const AttributeValue& a, const AttributeValue& b) { return a.index() == b.index() && valuesEqual(a, b); }

// Only what is in use stays in the identity map: a record nobody else holds and without
// unsaved changes reads the same from its row the next time it is asked for. Records named in
// `keep` (changes not yet in the store file) stay, since their rows are stale.
template <class Registered, class KeySet>
void dropUnusedObjects(Registered& registered, std::initializer_list<const KeySet*> keep)
{
    std::size_t dropped = 0;
    for (auto it = registered.begin(); it != registered.end();) {
        // Taken by reference, because a copied pointer would itself count as a holder and nothing
        // would ever look unused.
        const auto& object = it->second;
        // A count of one means only the map holds the record. Dropping a record that someone still
        // holds would let a later read create a second instance of it.
        bool unused = object.use_count() == 1 && !object->hasChanges() && !object->isInvalidated() &&
                      std::none_of(keep.begin(), keep.end(), [&](const KeySet* keys) { return keys->count(it->first) > 0; });
        dropped += unused ? 1 : 0;
        it = unused ? registered.erase(it) : std::next(it);
    }
    // Records come and go in the thousands while a tenant is mirrored or synced; the allocator
    // keeps what they freed in its arenas unless asked to give it back.
    constexpr std::size_t kTrimAfterDropped = 20000;
    static std::atomic<std::size_t> droppedSinceTrim{0};
    // fetch_add returns the total before the addition, so the drop count is added once more: 19000
    // before and 1500 now make 20500, which passes the threshold and restarts the count.
    if (dropped && droppedSinceTrim.fetch_add(dropped) + dropped >= kTrimAfterDropped) {
        droppedSinceTrim.store(0);
        trimFreedMemorySoon();
    }
}

// What each private-queue context was left holding after the last block on its queue. A save
// from the main thread reads it so that it can skip the trip onto the store's queue when
// there is nothing to save there.
class PendingChangesBoard {
public:
    void set(const ManagedObjectContext* context, bool pending)
    {
        std::lock_guard lock(mutex_);
        pending_[context] = pending;
    }
    void forget(const ManagedObjectContext* context)
    {
        std::lock_guard lock(mutex_);
        pending_.erase(context);
    }
    bool mayHavePending(const ManagedObjectContext* context)
    {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(context);
        // A context without an entry counts as having changes, which costs a needless check at
        // worst; the opposite answer could skip a save.
        return found == pending_.end() || found->second;
    }

private:
    std::mutex mutex_;
    std::unordered_map<const ManagedObjectContext*, bool> pending_;
};

PendingChangesBoard& pendingChangesBoard()
{
    // Never destroyed: contexts may be let go while statics are being torn down.
    static auto* board = new PendingChangesBoard;
    return *board;
}

// Records, after a block ran on the context's queue, whether it left unsaved changes.
class NotePendingAfterBlock {
public:
    explicit NotePendingAfterBlock(const ManagedObjectContext& context) : context_(context) {}
    // Runs in the destructor, so the answer is recorded even when the block throws, and still on
    // the context's queue, where its change sets may be read.
    ~NotePendingAfterBlock()
    {
        if (context_.concurrencyType() == ConcurrencyType::PrivateQueue)
            pendingChangesBoard().set(&context_, context_.hasChanges());
    }
    NotePendingAfterBlock(const NotePendingAfterBlock&) = delete;
    NotePendingAfterBlock& operator=(const NotePendingAfterBlock&) = delete;

private:
    const ManagedObjectContext& context_;
};

}  // namespace

bool mayHaveUnsavedChanges(const ManagedObjectContext& context)
{
    // The change sets have no lock, so they are read directly only on the context's own queue;
    // elsewhere the locked board answers.
    if (context.isOnQueue())
        return context.hasChanges();
    if (context.concurrencyType() != ConcurrencyType::PrivateQueue)
        return true;
    return pendingChangesBoard().mayHavePending(&context);
}

// A context must be owned by a shared_ptr: perform and the records' back pointers rely on
// shared_from_this and weak_from_this.
std::shared_ptr<ManagedObjectContext> ManagedObjectContext::create(ConcurrencyType type, std::shared_ptr<ContextQueue> queue)
{
    return std::shared_ptr<ManagedObjectContext>(new ManagedObjectContext(type, std::move(queue)));
}

// Without a queue the context runs its blocks at once on the calling thread.
ManagedObjectContext::ManagedObjectContext(ConcurrencyType type, std::shared_ptr<ContextQueue> queue)
    : type_(type), queue_(queue ? std::move(queue) : std::make_shared<ImmediateContextQueue>())
{
    // A new context has nothing to save; without this entry the board would answer that it may
    // have.
    if (type_ == ConcurrencyType::PrivateQueue)
        pendingChangesBoard().set(this, false);
}

ManagedObjectContext::~ManagedObjectContext()
{
    if (type_ == ConcurrencyType::PrivateQueue)
        pendingChangesBoard().forget(this);
    // Records held elsewhere can outlive the context. From then on they find no related records,
    // and their changes are reported to nobody.
    for (auto& [_, object] : registered_)
        object->context_.reset();
}

// A context has either a store or a parent, so setting one lets go of the other; save relies on
// this to choose where changes go.
void ManagedObjectContext::setPersistentStore(std::shared_ptr<ObjectStore> store)
{
    store_ = std::move(store);
    parent_.reset();
}

void ManagedObjectContext::setParentContext(std::shared_ptr<ManagedObjectContext> parent)
{
    parent_ = std::move(parent);
    store_.reset();
}

// Climbs the chain of parents to the context that has a store. Child contexts read rows from that
// store directly, not through their parent.
std::shared_ptr<ObjectStore> ManagedObjectContext::rootStore() const
{
    if (store_)
        return store_;
    return parent_ ? parent_->rootStore() : nullptr;
}

const ObjectModel& ManagedObjectContext::model() const
{
    auto store = rootStore();
    if (!store)
        throw QVException(kQVIllegalStateException, "context has neither a store nor a parent");
    return store->model();
}

// The block holds the context, so it stays alive until the block has run. The note is created
// first and therefore destroyed last, after the block has made its changes.
void ManagedObjectContext::perform(std::function<void()> block)
{
    queue_->async([self = shared_from_this(), block = std::move(block)] {
        NotePendingAfterBlock note(*self);
        block();
    });
}

// Captures by reference, which is sound because the call does not return before the block has run.
void ManagedObjectContext::performAndWait(const std::function<void()>& block)
{
    queue_->sync([&] {
        NotePendingAfterBlock note(*this);
        block();
    });
}

// Keys use the root entity, so a record has the same key whether it is asked for by its own entity
// or by one it derives from.
ManagedObjectContext::Key ManagedObjectContext::keyOf(const ManagedObject& object)
{
    return Key{object.entity_->root(), object.primaryKey_};
}

// Takes the store from this context and not from the record's back pointer.
ObjectID ManagedObjectContext::idOf(const ManagedObject& object) const
{
    auto store = rootStore();
    return ObjectID{store ? store->uuid() : std::string(), object.entity_->name(), object.primaryKey_};
}

// The name of the folder that holds the store file: /data/t1/main.db gives t1. An empty answer is
// not cached, so a store set later is still picked up.
std::string ManagedObjectContext::tenantID()
{
    if (tenantID_)
        return *tenantID_;
    auto store = rootStore();
    if (!store || store->path().empty())
        return {};
    tenantID_ = std::filesystem::path(store->path()).parent_path().filename().string();
    return *tenantID_;
}

std::shared_ptr<void> ManagedObjectContext::associatedObject(const std::string& key) const
{
    auto it = associated_.find(key);
    return it == associated_.end() ? nullptr : it->second;
}

// --- records -------------------------------------------------------------------------------

std::shared_ptr<ManagedObject> ManagedObjectContext::insertNewObject(const std::string& entityName)
{
    // Builds the record fully, with key, defaults and registration, before the hook runs, so
    // awakeFromInsert can set values and relationships as on any other record.
    auto store = rootStore();
    auto entity = store ? store->model().entityNamed(entityName) : nullptr;
    if (!entity)
        throw QVException(kQVIllegalInvocationException, "no entity named " + entityName);
    auto object = entity->make();
    object->entity_ = entity;
    object->context_ = weak_from_this();
    // The key is taken now and not at the save, so other records can refer to this one before it
    // has a row.
    object->primaryKey_ = store->allocatePrimaryKey(*entity->root());
    object->state_ = ManagedObject::State::Inserted;
    object->values_.resize(entity->slotCount());
    for (const auto& p : entity->properties())
        object->values_[p.slot] = p.defaultValue;
    // A new record has no rows in a join table, so its sets count as loaded and empty without
    // asking the store.
    for (const auto& toMany : entity->toManyRelationships())
        if (toMany.joinTable.size())
            object->manySets_[toMany.relationship->name].loaded = true;
    auto key = keyOf(*object);
    registered_[key] = object;
    inserted_.insert(key);
    // There is no row yet, so fetches find this record only by testing it in memory.
    divergent_.insert(key);
    object->awakeFromInsert();
    return object;
}

// The snapshot stays empty, meaning the values equal the row. The record is registered before the
// hook, so a lookup from awakeFromFetch finds this instance and does not read the row again.
std::shared_ptr<ManagedObject> ManagedObjectContext::materialize(StoredRow&& row)
{
    auto object = row.entity->make();
    object->entity_ = row.entity;
    object->context_ = weak_from_this();
    object->primaryKey_ = row.primaryKey;
    object->version_ = row.version;
    object->values_ = std::move(row.values);
    registered_[keyOf(*object)] = object;
    object->awakeFromFetch();
    return object;
}

// Looks in the identity map first and reads the row only for a record not registered here. A
// record deleted in this context gives null although its row may still exist.
std::shared_ptr<ManagedObject> ManagedObjectContext::objectForKey(const EntityDescription& root, std::int64_t primaryKey)
{
    Key key{&root, primaryKey};
    if (auto it = registered_.find(key); it != registered_.end())
        return it->second->isDeleted() ? nullptr : it->second;
    // These were deleted by a save that went only to the parent; their rows may still be there,
    // and reading one would bring the record back.
    if (deletedPending_.count(key))
        return nullptr;
    auto store = rootStore();
    if (!store)
        return nullptr;
    try {
        auto row = store->readRow(root, primaryKey);
        return row ? materialize(std::move(*row)) : nullptr;
    } catch (const StoreError& e) {
        // A read failure is logged and then looks to the caller like a missing record.
        QV_LOG_ERROR(kLogContextPersistence, "Cannot read row {} of {}: {}", primaryKey, root.name(), e.error().message);
        return nullptr;
    }
}

// Answers from memory only and never reads the store. A record marked deleted but not yet saved is
// still returned, unlike in objectForKey.
std::shared_ptr<ManagedObject> ManagedObjectContext::objectRegisteredForID(const ObjectID& id) const
{
    auto store = rootStore();
    auto entity = store ? store->model().entityNamed(id.entity) : nullptr;
    if (!entity || id.storeUUID != store->uuid())
        return nullptr;
    auto it = registered_.find(Key{entity->root(), id.primaryKey});
    return it == registered_.end() ? nullptr : it->second;
}

std::shared_ptr<ManagedObject> ManagedObjectContext::objectWithID(const ObjectID& id) { return existingObjectWithID(id, nullptr); }

std::shared_ptr<ManagedObject> ManagedObjectContext::existingObjectWithID(const ObjectID& id, Error* error)
{
    auto store = rootStore();
    auto entity = store ? store->model().entityNamed(id.entity) : nullptr;
    if (!entity || id.storeUUID != store->uuid()) {
        setError(error, objectStoreError(ObjectStoreErrorCode::WrongStore, "object identifier " + id.uri() + " is not of this store"));
        return nullptr;
    }
    auto object = objectForKey(*entity->root(), id.primaryKey);
    // Entities with a common root share their keys, so the record found may be of a different
    // entity than the identifier names.
    if (!object || object->isInvalidated() || !object->entity().isKindOf(entity)) {
        setError(error, objectStoreError(ObjectStoreErrorCode::ObjectNotFound, "no record for " + id.uri()));
        return nullptr;
    }
    return object;
}

// Marks a record as a candidate only; whether it really differs is decided later by comparing
// values. touched_ is emptied by every save, while divergent_ outlives a save that goes only to
// the parent, since the row is still old.
void ManagedObjectContext::noteChanged(ManagedObject& object)
{
    // An invalidated record has left the context; entering its key again would refer to a record
    // no longer registered.
    if (object.state_ == ManagedObject::State::Invalidated)
        return;
    auto key = keyOf(object);
    touched_.insert(key);
    divergent_.insert(key);
}

void ManagedObjectContext::markDeleted(const std::shared_ptr<ManagedObject>& object)
{
    auto key = keyOf(*object);
    // An unsaved insert has no row to delete, so the record simply leaves the context and the next
    // save knows nothing of it.
    if (object->state_ == ManagedObject::State::Inserted) {
        inserted_.erase(key);
        touched_.erase(key);
        divergent_.erase(key);
        registered_.erase(key);
        object->state_ = ManagedObject::State::Invalidated;
        return;
    }
    object->state_ = ManagedObject::State::Deleted;
    // The record stays registered until the save, because deletedObjects looks it up by key. Its
    // pending update is dropped, as the deletion replaces it.
    deleted_.insert(key);
    touched_.erase(key);
    divergent_.insert(key);
}

void ManagedObjectContext::deleteObject(const std::shared_ptr<ManagedObject>& object)
{
    // Records of another context are ignored, as are repeated deletions; the second case also ends
    // cascades that run in a circle.
    if (!object || object->isDeleted() || object->isInvalidated() || object->context_.lock().get() != this)
        return;
    for (const auto& observer : recordObservers_)
        if (observer.willDelete)
            observer.willDelete(*object);
    // The observers and this hook run before the delete rules, while the record's relationships
    // are still whole.
    object->prepareForDeletion();
    applyDeleteRules(*object);
    markDeleted(object);
}

// Follows every relationship of the record: a cascade rule deletes the target, and any other rule
// only removes the target's link back. It covers to-one slots first, then to-many relationships
// kept either on the target's side or in a join table.
void ManagedObjectContext::applyDeleteRules(ManagedObject& object)
{
    const auto& entity = object.entity();
    // Mark first so that a cascade coming back to this record stops here.
    auto self = object.shared_from_this();
    auto wasState = object.state_;
    object.state_ = ManagedObject::State::Deleted;
    for (const auto& p : entity.properties()) {
        if (!p.isRelationship || isNull(object.values_[p.slot]))
            continue;
        auto target = objectForKey(*p.destination->root(), valueToInt(object.values_[p.slot]));
        if (!target || target->isDeleted())
            continue;
        if (p.relationship->deleteRule == DeleteRule::Cascade) {
            deleteObject(target);
            continue;
        }
        auto inverse = p.destination->property(p.relationship->inverse);
        // The link is cleared only if it points to this record, so a target that has since been
        // given to another one keeps its new link.
        if (inverse && inverse->isRelationship && valueToInt(target->values_[inverse->slot]) == object.primaryKey_)
            target->setSlot(inverse->slot, AttributeValue{});
    }
    for (const auto& toMany : entity.toManyRelationships()) {
        if (toMany.inverseProperty) {
            // Finds the members by fetch, so those linked in this context but not yet saved are
            // treated as well.
            FetchRequest request{toMany.destination->name(), Predicate::relatesTo(toMany.inverseProperty->name, object.primaryKey_), {}, 0};
            for (auto& target : executeFetch(request).value_or(std::vector<std::shared_ptr<ManagedObject>>{})) {
                if (toMany.relationship->deleteRule == DeleteRule::Cascade)
                    deleteObject(target);
                else
                    target->setSlot(toMany.inverseProperty->slot, AttributeValue{});
            }
            continue;
        }
        // A copy, because hooks run by a cascaded deletion may change the set while it is being
        // walked.
        auto keys = object.manySet(toMany.relationship->name).keys;
        for (auto k : keys) {
            auto target = objectForKey(*toMany.destination->root(), k);
            if (!target)
                continue;
            if (toMany.relationship->deleteRule == DeleteRule::Cascade) {
                deleteObject(target);
                continue;
            }
            auto& theirs = target->manySet(toMany.relationship->inverse);
            if (theirs.keys.erase(object.primaryKey_))
                theirs.changed = true;
            // The target's set was changed directly and not through a setter, so the context has
            // to be told for the save to consider it.
            noteChanged(*target);
        }
    }
    // Restored so that markDeleted can still tell a never-saved insert, which just disappears,
    // from a record whose row must be deleted.
    object.state_ = wasState;
}

std::set<std::int64_t> ManagedObjectContext::loadManySet(const ManagedObject& object, const std::string& key)
{
    auto toMany = object.entity().toManyRelationship(key);
    auto store = rootStore();
    // An inserted record has no join rows to read.
    if (!toMany || !store || object.state_ == ManagedObject::State::Inserted)
        return {};
    try {
        return store->readJoin(*toMany, object.primaryKey_);
    } catch (const StoreError& e) {
        QV_LOG_ERROR(kLogContextPersistence, "Cannot read {} of {}: {}", key, object.entityName(), e.error().message);
        return {};
    }
}

// --- fetching ------------------------------------------------------------------------------

std::optional<std::vector<std::shared_ptr<ManagedObject>>> ManagedObjectContext::executeFetch(const FetchRequest& request, Error* error)
{
    // Combines two sources: rows matching in the store, without the records whose rows are out of
    // date, and those records tested with their current values. A record renamed here from A to B
    // is therefore found under B and not under A, before any save.
    auto store = rootStore();
    auto entity = store ? store->model().entityNamed(request.entityName) : nullptr;
    if (!entity) {
        setError(error, objectStoreError(ObjectStoreErrorCode::WrongStore, "no entity named " + request.entityName));
        return std::nullopt;
    }
    std::vector<std::shared_ptr<ManagedObject>> result;
    try {
        // Rows of the store, except records whose values here differ from their rows ...
        for (auto& row : store->fetchRows(*entity, request.predicate)) {
            Key key{entity->root(), row.primaryKey};
            if (divergent_.count(key) || deletedPending_.count(key))
                continue;
            // A registered record is returned as the same instance and the row just read is
            // ignored, so two fetches never give two objects for one record.
            if (auto it = registered_.find(key); it != registered_.end())
                result.push_back(it->second);
            else
                result.push_back(materialize(std::move(row)));
        }
    } catch (const StoreError& e) {
        setError(error, e.error());
        return std::nullopt;
    } catch (const QVException& e) {
        setError(error, objectStoreError(ObjectStoreErrorCode::SQLiteFailure, e.what()));
        return std::nullopt;
    }
    std::size_t storeRows = result.size();
    // ... which are tested in memory against their current values.
    for (const auto& key : divergent_) {
        auto it = registered_.find(key);
        if (it == registered_.end())
            continue;
        auto& object = it->second;
        if (object->isDeleted() || object->isInvalidated() || !object->entity().isKindOf(entity))
            continue;
        if (request.predicate.evaluate(*object))
            result.push_back(object);
    }
    // Memory matches were added at the end; sorting by key places them among the rows. With none
    // added, the store's order is kept as it is.
    if (result.size() > storeRows)
        std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a->primaryKey_ < b->primaryKey_; });
    // This sort is stable, so records with equal sort keys keep the order they had before it.
    if (!request.sortDescriptors.empty())
        sortObjects(result, request.sortDescriptors);
    // The limit comes last because skipped rows, added records and the sorting all affect which
    // records are first. With a limit of 10, cutting 12 rows early and then skipping 3 changed
    // ones would leave too few. A limit of 0 means none.
    if (request.fetchLimit && result.size() > request.fetchLimit)
        result.resize(request.fetchLimit);
    return result;
}

void ManagedObjectContext::sortObjects(std::vector<std::shared_ptr<ManagedObject>>& objects, const std::vector<SortDescriptor>& sorts)
{
    // The sort keys are looked up once per record, not once per comparison.
    static const AttributeValue absent;
    struct Keyed {
        std::shared_ptr<ManagedObject> object;
        std::vector<const AttributeValue*> keys;
    };
    // Slots are resolved per entity, because a result can mix entities that derive from the one
    // asked for and may keep a property in different slots.
    std::map<const EntityDescription*, std::vector<int>> slots;
    std::vector<Keyed> keyed;
    keyed.reserve(objects.size());
    for (auto& o : objects) {
        auto& entitySlots = slots[o->entity_];
        if (entitySlots.empty())
            for (const auto& sort : sorts) {
                auto p = o->entity_->property(sort.key);
                // An entity without the property sorts as if the value were absent.
                entitySlots.push_back(p ? p->slot : -1);
            }
        Keyed k{std::move(o), {}};
        // The pointers lead into the record's own values, which stay in place when the surrounding
        // struct is moved by the sort. They are read through k, since o has just been moved from.
        for (int slot : entitySlots)
            k.keys.push_back(slot < 0 ? &absent : &k.object->values_[slot]);
        keyed.push_back(std::move(k));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        for (std::size_t i = 0; i < sorts.size(); ++i) {
            int c = sorts[i].caseInsensitive ? compareValuesCaseInsensitive(*a.keys[i], *b.keys[i]) : compareValues(*a.keys[i], *b.keys[i]);
            // The first key that differs decides. Reversing the test also moves absent values,
            // which come first in ascending order, to the end.
            if (c != 0)
                return sorts[i].ascending ? c < 0 : c > 0;
        }
        return false;
    });
    for (std::size_t i = 0; i < keyed.size(); ++i)
        objects[i] = std::move(keyed[i].object);
}

// Counts without creating records. Like executeFetch it corrects the store's answer for records
// changed here, but it does so by key; the sort and limit of the request play no part.
std::optional<std::size_t> ManagedObjectContext::count(const FetchRequest& request, Error* error)
{
    auto store = rootStore();
    auto entity = store ? store->model().entityNamed(request.entityName) : nullptr;
    if (!entity) {
        setError(error, objectStoreError(ObjectStoreErrorCode::WrongStore, "no entity named " + request.entityName));
        return std::nullopt;
    }
    try {
        // Rows of the store, except records whose values here differ from their rows ...
        auto ofThisTable = [&](const KeySet& keys) {
            return std::any_of(keys.begin(), keys.end(), [&](const Key& key) { return key.root == entity->root(); });
        };
        std::size_t n = store->count(*entity, request.predicate);
        // With no changed record in this entity's table, the store's number stands without a
        // second query.
        if (n && (ofThisTable(divergent_) || ofThisTable(deletedPending_))) {
            // With 5 matching rows and 40 changed keys, the 5 keys are read and sifted; with 5000
            // rows and 40 changed keys, only those 40 are asked about.
            if (n <= divergent_.size() + deletedPending_.size()) {
                // Fewer rows than changed records: the rows' keys are cheaper to read and sift.
                n = 0;
                for (auto pk : store->fetchKeys(*entity, request.predicate)) {
                    Key key{entity->root(), pk};
                    n += !divergent_.count(key) && !deletedPending_.count(key);
                }
            } else {
                // More rows than changed records: those of the changed records that match in the
                // store are counted by key and taken off.
                std::vector<std::int64_t> pending;
                for (const auto* keys : {&divergent_, &deletedPending_})
                    for (const auto& key : *keys)
                        if (key.root == entity->root())
                            pending.push_back(key.primaryKey);
                // The two numbers come from separate queries, and n is unsigned: without the min,
                // a larger second number would wrap to a huge count.
                n -= std::min(n, store->countAmong(*entity, request.predicate, pending));
            }
        }
        // ... which are tested in memory against their current values.
        for (const auto& key : divergent_) {
            auto it = registered_.find(key);
            if (it == registered_.end() || it->second->isDeleted() || it->second->isInvalidated() ||
                !it->second->entity().isKindOf(entity))
                continue;
            if (request.predicate.evaluate(*it->second))
                ++n;
        }
        return n;
    } catch (const StoreError& e) {
        setError(error, e.error());
    } catch (const QVException& e) {
        setError(error, objectStoreError(ObjectStoreErrorCode::SQLiteFailure, e.what()));
    }
    return std::nullopt;
}

// Needs only one match, so it can stop at the first row whose record is unchanged here, and tests
// the changed records only when no such row is found.
std::optional<bool> ManagedObjectContext::exists(const FetchRequest& request, Error* error)
{
    auto store = rootStore();
    auto entity = store ? store->model().entityNamed(request.entityName) : nullptr;
    if (!entity) {
        setError(error, objectStoreError(ObjectStoreErrorCode::WrongStore, "no entity named " + request.entityName));
        return std::nullopt;
    }
    try {
        // A row of the store counts unless its record has changes here ...
        const auto root = entity->root();
        auto ofThisTable = [&](const KeySet& keys) {
            return std::any_of(keys.begin(), keys.end(), [&](const Key& key) { return key.root == root; });
        };
        // Worked out once, so that with no changes in this table the callback accepts a row
        // without looking in the sets.
        const bool changedHere = ofThisTable(divergent_) || ofThisTable(deletedPending_);
        // Returning false passes over a row whose record is changed or deleted here, as its stored
        // values prove nothing.
        if (store->anyKey(*entity, request.predicate, [&](std::int64_t pk) {
                if (!changedHere)
                    return true;
                Key key{root, pk};
                return !divergent_.count(key) && !deletedPending_.count(key);
            }))
            return true;
        // ... which are tested in memory against their current values.
        for (const auto& key : divergent_) {
            auto it = registered_.find(key);
            if (it == registered_.end() || it->second->isDeleted() || it->second->isInvalidated() ||
                !it->second->entity().isKindOf(entity))
                continue;
            if (request.predicate.evaluate(*it->second))
                return true;
        }
        return false;
    } catch (const StoreError& e) {
        setError(error, e.error());
    } catch (const QVException& e) {
        setError(error, objectStoreError(ObjectStoreErrorCode::SQLiteFailure, e.what()));
    }
    return std::nullopt;
}

// Without a store the body still runs, just not grouped.
void ManagedObjectContext::readTogether(const std::function<void()>& body)
{
    if (auto store = rootStore())
        store->readTogether(body);
    else
        body();
}

// --- changes -------------------------------------------------------------------------------

std::vector<std::shared_ptr<ManagedObject>> ManagedObjectContext::changedCandidates() const
{
    std::vector<std::shared_ptr<ManagedObject>> out;
    // touched_ may name records that were set back to their saved values, for example A to B to A;
    // isUpdated leaves those out.
    for (const auto& key : touched_)
        if (auto it = registered_.find(key); it != registered_.end() && it->second->isUpdated())
            out.push_back(it->second);
    return out;
}

bool ManagedObjectContext::hasChanges() const
{
    return !inserted_.empty() || !deleted_.empty() || !changedCandidates().empty();
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObjectContext::insertedObjects() const
{
    std::vector<std::shared_ptr<ManagedObject>> out;
    // Every inserted key has a registered record, and at would throw if that were broken; code
    // that removes one has to remove the other.
    for (const auto& key : inserted_)
        out.push_back(registered_.at(key));
    return out;
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObjectContext::updatedObjects() const { return changedCandidates(); }

std::vector<std::shared_ptr<ManagedObject>> ManagedObjectContext::deletedObjects() const
{
    std::vector<std::shared_ptr<ManagedObject>> out;
    // Relies on deleted records staying registered until the save is finished.
    for (const auto& key : deleted_)
        out.push_back(registered_.at(key));
    return out;
}

// Keys are given out at insertion, so identifiers are permanent from the start.
bool ManagedObjectContext::obtainPermanentIDs(const std::vector<std::shared_ptr<ManagedObject>>&, Error*) { return true; }

void ManagedObjectContext::callWillSave()
{
    // A hook may change other records; run until every changed record had its turn.
    std::set<ManagedObject*> done;
    for (bool more = true; more;) {
        more = false;
        std::vector<std::shared_ptr<ManagedObject>> pending = insertedObjects();
        auto updated = changedCandidates();
        pending.insert(pending.end(), updated.begin(), updated.end());
        // Each record gets its hook once per save, even if a later hook changes it again. The loop
        // ends with the first round that finds no record it has not called, so hooks that go on
        // inserting records prolong it.
        for (auto& o : pending) {
            if (done.insert(o.get()).second) {
                o->willSave();
                more = true;
            }
        }
    }
}

// With nothing to save it succeeds at once, without hooks or a notification. Otherwise the
// willSave hooks run first, because they may still change what is written.
bool ManagedObjectContext::save(Error* error)
{
    // The flag stays set through the willSave hooks, the didSave hooks and the observers, so a
    // save started from one of them is refused.
    if (saving_) {
        setError(error, objectStoreError(ObjectStoreErrorCode::SQLiteFailure, "save called while saving"));
        return false;
    }
    if (!hasChanges())
        return true;
    saving_ = true;
    callWillSave();
    bool ok = store_ ? saveToStore(error) : (parent_ ? saveToParent(error) : false);
    if (!store_ && !parent_)
        setError(error, objectStoreError(ObjectStoreErrorCode::CannotOpen, "context has neither a store nor a parent"));
    saving_ = false;
    return ok;
}

// Writes all changes in one call to the store and touches the change sets only after it has
// succeeded. Records changed elsewhere in the meantime are merged property by property, and the
// store's value wins where both sides changed.
bool ManagedObjectContext::saveToStore(Error* error)
{
    auto inserted = insertedObjects();
    auto updated = changedCandidates();
    auto deleted = deletedObjects();
    std::map<ManagedObject*, std::int64_t> versions;
    std::vector<std::shared_ptr<ManagedObject>> vanished;
    try {
        store_->write([&](ObjectStore::Writer& writer) {
            // Emptied first, so that a repeated run of this block would not keep entries of an
            // earlier one.
            versions.clear();
            vanished.clear();
            resolvedSlots_.clear();
            for (auto& o : deleted)
                writer.deleteRow(o->entity(), o->primaryKey_);
            for (auto& o : inserted) {
                writer.insertRow(o->entity(), o->primaryKey_, o->values_);
                // A new record has no join rows, so an empty set needs no write.
                for (auto& [key, set] : o->manySets_)
                    if (!set.keys.empty())
                        writer.replaceJoin(*o->entity().toManyRelationship(key), o->primaryKey_, set.keys);
                versions[o.get()] = 1;
            }
            for (auto& o : updated) {
                auto row = writer.readRow(*o->entity().root(), o->primaryKey_);
                if (!row) {
                    // Deleted by another context since it was read: the store's state wins.
                    vanished.push_back(o);
                    continue;
                }
                // A different version means the row was written since this context read it.
                // Comparing the row with the snapshot shows which properties changed there. If
                // both read A, this context set B and the row now holds C, then C is taken; where
                // the row still holds A, B stays.
                if (row->version != o->version_) {
                    for (std::size_t slot = 0; slot < o->values_.size(); ++slot) {
                        if (!sameValue(row->values[slot], o->snapshotAt(slot))) {
                            // The snapshot may be empty, for instance when only a relationship set
                            // changed, so it has to exist before a slot in it is assigned.
                            o->keepSnapshot();
                            o->values_[slot] = row->values[slot];
                            o->snapshot_[slot] = row->values[slot];
                            // Remembered because the slot now equals its snapshot and would
                            // otherwise look unchanged to finishSave, leaving it out of the
                            // notification.
                            resolvedSlots_[o.get()].push_back(static_cast<int>(slot));
                        }
                    }
                }
                std::vector<int> slots;
                // Computed after the merge, so properties taken from the store are not written
                // back.
                for (std::size_t slot = 0; slot < o->values_.size(); ++slot)
                    if (!sameValue(o->values_[slot], o->snapshotAt(slot)))
                        slots.push_back(static_cast<int>(slot));
                // Counts on from the row and not from the version this context had read: read at 3
                // and found at 5, the record is written as 6.
                versions[o.get()] = row->version + 1;
                writer.updateRow(o->entity(), o->primaryKey_, row->version + 1, o->values_, slots);
                for (auto& [key, set] : o->manySets_)
                    if (set.changed)
                        writer.replaceJoin(*o->entity().toManyRelationship(key), o->primaryKey_, set.keys);
            }
        });
    } catch (const StoreError& e) {
        // The change sets are still as they were, so a later save tries the same records again.
        resolvedSlots_.clear();
        setError(error, e.error());
        return false;
    }
    for (auto& o : vanished) {
        QV_LOG_WARN(kLogContextPersistence, "Record {} was deleted in the store; its changes are dropped", idOf(*o).uri());
        // The record moves from the updated list to the deleted one, so observers are told that it
        // is gone. The find always succeeds, because vanished was filled from this same list.
        updated.erase(std::find(updated.begin(), updated.end(), o));
        registered_.erase(keyOf(*o));
        touched_.erase(keyOf(*o));
        divergent_.erase(keyOf(*o));
        o->state_ = ManagedObject::State::Invalidated;
        deleted.push_back(o);
    }
    // Set only after the write has returned, so a failed save leaves the old versions for the next
    // comparison.
    for (auto& [object, version] : versions)
        object->version_ = version;
    auto notification = finishSave(true, inserted, updated, deleted);
    divergent_.clear();
    deletedPending_.clear();
    notify(notification);
    // These lists hold a reference to each saved record; unless they are emptied first,
    // dropUnusedObjects would take all of those for still in use.
    inserted.clear();
    updated.clear();
    deleted.clear();
    dropUnusedObjects(registered_, {&divergent_, &touched_, &inserted_, &deleted_, &deletedPending_});
    return true;
}

// Turns saved records into unchanged ones and describes the save for observers. It is shared by
// both kinds of save; reachedStore tells whether deleted keys must still be hidden from reads
// because their rows remain.
ContextDidSave ManagedObjectContext::finishSave(bool reachedStore, std::vector<std::shared_ptr<ManagedObject>>& inserted,
                                                std::vector<std::shared_ptr<ManagedObject>>& updated,
                                                std::vector<std::shared_ptr<ManagedObject>>& deleted)
{
    ContextDidSave n;
    n.reachedStore = reachedStore;
    n.resolvedConflicts = !resolvedSlots_.empty();
    // Collects what observers need from one record and then makes its present state the saved one.
    // Inserted records report all values; updated ones report those that differ from the snapshot
    // and those taken over from the store.
    auto record = [&](ManagedObject& o, bool all) {
        SavedObjectValues saved;
        saved.version = o.version_;
        auto resolved = resolvedSlots_.find(&o);
        for (std::size_t slot = 0; slot < o.values_.size(); ++slot) {
            bool taken = resolved != resolvedSlots_.end() &&
                         std::find(resolved->second.begin(), resolved->second.end(), static_cast<int>(slot)) != resolved->second.end();
            if (all || taken || !sameValue(o.values_[slot], o.snapshotAt(slot)))
                saved.values.emplace_back(static_cast<int>(slot), o.values_[slot]);
        }
        for (auto& [key, set] : o.manySets_) {
            if (all || set.changed)
                saved.manySets[key] = set.keys;
            set.changed = false;
        }
        // Must follow the comparison above: with an empty snapshot, snapshotAt returns the current
        // value and nothing would seem changed.
        o.snapshot_.clear();
        return saved;
    };
    for (auto& o : inserted) {
        auto id = idOf(*o);
        n.inserted.push_back(id);
        n.values[id] = record(*o, true);
        o->state_ = ManagedObject::State::Registered;
    }
    for (auto& o : updated) {
        auto id = idOf(*o);
        n.updated.push_back(id);
        n.values[id] = record(*o, false);
    }
    for (auto& o : deleted) {
        n.deleted.push_back(idOf(*o));
        auto key = keyOf(*o);
        // The lists passed in still hold the record, so it stays alive for its didSave hook after
        // leaving the map.
        registered_.erase(key);
        divergent_.erase(key);
        if (!reachedStore)
            deletedPending_.insert(key);
        o->state_ = ManagedObject::State::Invalidated;
    }
    // Emptied before the hooks run, so a change made in didSave is kept for the next save instead
    // of being wiped here.
    inserted_.clear();
    deleted_.clear();
    touched_.clear();
    resolvedSlots_.clear();
    for (auto& o : inserted)
        o->didSave();
    for (auto& o : updated)
        o->didSave();
    for (auto& o : deleted)
        o->didSave();
    return n;
}

// Hands the changes to the parent as plain values and identifiers, since a record belongs to one
// context and cannot be passed on. Nothing is in the store afterwards until the parent itself
// saves.
bool ManagedObjectContext::saveToParent(Error* error)
{
    auto inserted = insertedObjects();
    auto updated = changedCandidates();
    auto deleted = deletedObjects();
    // What the parent takes: the same notification the parent's observers would see.
    ContextDidSave changes;
    std::map<ObjectID, const EntityDescription*> entities;
    for (auto& o : inserted) {
        auto id = idOf(*o);
        changes.inserted.push_back(id);
        entities[id] = &o->entity();
        SavedObjectValues v;
        for (std::size_t slot = 0; slot < o->values_.size(); ++slot)
            v.values.emplace_back(static_cast<int>(slot), o->values_[slot]);
        for (auto& [key, set] : o->manySets_)
            v.manySets[key] = set.keys;
        changes.values[id] = std::move(v);
    }
    for (auto& o : updated) {
        auto id = idOf(*o);
        changes.updated.push_back(id);
        entities[id] = &o->entity();
        SavedObjectValues v;
        // Only changed properties are sent, so the parent's own values for the others stay as they
        // are.
        for (std::size_t slot = 0; slot < o->values_.size(); ++slot)
            if (!sameValue(o->values_[slot], o->snapshotAt(slot)))
                v.values.emplace_back(static_cast<int>(slot), o->values_[slot]);
        for (auto& [key, set] : o->manySets_)
            if (set.changed)
                v.manySets[key] = set.keys;
        changes.values[id] = std::move(v);
    }
    for (auto& o : deleted) {
        auto id = idOf(*o);
        changes.deleted.push_back(id);
        entities[id] = &o->entity();
    }
    auto parent = parent_;
    try {
        // The parent's records may only be touched on its queue; this thread waits, so the lists
        // captured by reference stay valid.
        parent->performAndWait([&] {
            // The parent keeps only the records in use, so it may read a record afresh here,
            // already carrying another context's change made since this context read it. It is
            // told what this context read for the properties it changed: its save then finds
            // such a change and lets the store's value win, as over a record it had kept.
            std::vector<std::pair<Key, const ManagedObject*>> readAfresh;
            // Must be gathered before absorbChildSave, which registers these records in the
            // parent.
            for (auto& o : updated)
                if (!parent->registered_.count(keyOf(*o)))
                    readAfresh.emplace_back(keyOf(*o), o.get());
            parent->absorbChildSave(changes, entities);
            for (const auto& [key, mine] : readAfresh) {
                auto it = parent->registered_.find(key);
                // An empty snapshot means the parent holds no property change for this record, so
                // there is nothing to compare at its save.
                if (it == parent->registered_.end() || it->second->snapshot_.empty())
                    continue;
                auto& theirs = *it->second;
                // Say this context read A and set B, while another one stored C. The parent reads
                // C afresh and then takes B, with C as its snapshot. Replacing that snapshot with
                // A makes the parent's save see that the row moved from A to C, so C wins.
                for (std::size_t slot = 0; slot < mine->values_.size(); ++slot)
                    if (!sameValue(mine->values_[slot], mine->snapshotAt(slot)))
                        theirs.snapshot_[slot] = mine->snapshotAt(slot);
                theirs.version_ = -1;  // no row has it: the save compares property by property
            }
        });
    } catch (const StoreError& e) {
        setError(error, e.error());
        return false;
    }
    // divergent_ is kept and deleted keys go to deletedPending_, because the rows still show the
    // state before this save.
    auto notification = finishSave(false, inserted, updated, deleted);
    notify(notification);
    return true;
}

// Takes over a child's changes as unsaved changes of this context. It sets the state directly:
// awakeFromInsert, the change hooks and the delete rules do not run again for what the child has
// already done.
void ManagedObjectContext::absorbChildSave(const ContextDidSave& changes, const std::map<ObjectID, const EntityDescription*>& entities)
{
    for (const auto& id : changes.inserted) {
        auto entity = entities.at(id);
        auto object = entity->make();
        object->entity_ = entity;
        object->context_ = weak_from_this();
        // The child's key is kept, so identifiers given out before the save stay valid here.
        object->primaryKey_ = id.primaryKey;
        object->state_ = ManagedObject::State::Inserted;
        object->values_.resize(entity->slotCount());
        const auto& saved = changes.values.at(id);
        for (const auto& [slot, v] : saved.values)
            object->values_[slot] = v;
        // Marked loaded and changed, so the set is not read from the store over the child's keys,
        // and is written at the next save.
        for (const auto& [key, keys] : saved.manySets)
            object->manySets_[key] = ManagedObject::ManySet{true, true, keys};
        auto key = keyOf(*object);
        registered_[key] = object;
        inserted_.insert(key);
        divergent_.insert(key);
    }
    for (const auto& id : changes.updated) {
        auto entity = entities.at(id);
        auto object = objectForKey(*entity->root(), id.primaryKey);
        // The record is already deleted here or has no readable row, so the child's update to it
        // is dropped.
        if (!object)
            continue;
        for (const auto& [slot, v] : changes.values.at(id).values)
            object->setSlot(slot, v, false);
        for (const auto& [key, keys] : changes.values.at(id).manySets) {
            object->manySets_[key] = ManagedObject::ManySet{true, true, keys};
            // The set was replaced without going through setSlot, so the record has to be reported
            // here.
            noteChanged(*object);
        }
    }
    for (const auto& id : changes.deleted) {
        auto entity = entities.at(id);
        // Only marks the record, because other records affected by the child's delete rules arrive
        // as changes of their own. If it was inserted here and never saved, it disappears without
        // a row to delete.
        if (auto object = objectForKey(*entity->root(), id.primaryKey))
            markDeleted(object);
    }
}

// For a context that saves to its parent: once those changes are in the store, its rows can be
// read again. Records with newer unsaved changes stay divergent, and all other instances that
// nobody holds can be let go.
void ManagedObjectContext::noteChangesReachedStore()
{
    for (auto it = divergent_.begin(); it != divergent_.end();) {
        auto object = registered_.find(*it);
        bool stillChanged = object != registered_.end() && object->second->hasChanges();
        it = stillChanged ? std::next(it) : divergent_.erase(it);
    }
    deletedPending_.clear();
    dropUnusedObjects(registered_, {&divergent_, &touched_, &inserted_, &deleted_, &deletedPending_});
}

// Returns every record to its last saved state without calling change hooks. Inserted records have
// no such state, so they are invalidated and leave the context.
void ManagedObjectContext::rollback()
{
    ViewEpoch::advance();
    for (const auto& key : inserted_) {
        if (auto it = registered_.find(key); it != registered_.end()) {
            it->second->state_ = ManagedObject::State::Invalidated;
            registered_.erase(it);
        }
    }
    for (auto& [key, object] : registered_) {
        if (object->state_ == ManagedObject::State::Deleted)
            object->state_ = ManagedObject::State::Registered;
        if (!object->snapshot_.empty())
            object->values_ = std::move(object->snapshot_);
        // A vector that was moved from need not be empty, and a non-empty snapshot would mean
        // unsaved changes.
        object->snapshot_.clear();
        // A changed set has no snapshot to return to, so it is reset to unloaded and read again
        // when next asked for.
        for (auto& [_, set] : object->manySets_)
            if (set.changed)
                set = ManagedObject::ManySet{};
    }
    inserted_.clear();
    deleted_.clear();
    touched_.clear();
    // In a child context, records saved to the parent may still differ from their rows even after
    // this, so the marks are kept.
    if (store_)
        divergent_.clear();
}

// --- did-save and merge --------------------------------------------------------------------

void ManagedObjectContext::noteValueChanged(ManagedObject& object, const std::string& key)
{
    for (const auto& observer : recordObservers_)
        if (observer.didChangeValue)
            observer.didChangeValue(object, key);
}

// Returns the token that removes the observer again; tokens count up and are not reused.
int ManagedObjectContext::addDidSaveObserver(DidSaveObserver observer)
{
    std::lock_guard lock(observersMutex_);
    int token = nextObserver_++;
    observers_[token] = std::move(observer);
    return token;
}

void ManagedObjectContext::removeDidSaveObserver(int token)
{
    std::lock_guard lock(observersMutex_);
    observers_.erase(token);
}

void ManagedObjectContext::notify(const ContextDidSave& notification)
{
    ViewEpoch::advance();
    std::map<int, DidSaveObserver> observers;
    {
        // The observers are copied under the lock and called without it, so one may add or remove
        // observers without blocking itself. An observer removed during this round is still called
        // in it.
        std::lock_guard lock(observersMutex_);
        observers = observers_;
    }
    for (auto& [_, observer] : observers)
        observer(notification);
}

// Brings the registered records up to another context's save, using the values in the notification
// instead of reading rows. It changes records directly, so it has to run on this context's queue.
void ManagedObjectContext::mergeChangesFromContextDidSave(const ContextDidSave& n)
{
    ViewEpoch::advance();
    auto store = rootStore();
    if (!store)
        return;
    // A deletion elsewhere also discards unsaved changes made here. The key leaves every change
    // set, since insertedObjects and deletedObjects expect each key to be registered.
    for (const auto& id : n.deleted) {
        auto entity = store->model().entityNamed(id.entity);
        if (!entity)
            continue;
        Key key{entity->root(), id.primaryKey};
        if (auto it = registered_.find(key); it != registered_.end()) {
            it->second->state_ = ManagedObject::State::Invalidated;
            registered_.erase(it);
        }
        inserted_.erase(key);
        deleted_.erase(key);
        touched_.erase(key);
        divergent_.erase(key);
    }
    auto refresh = [&](const ObjectID& id) {
        auto entity = store->model().entityNamed(id.entity);
        auto values = n.values.find(id);
        if (!entity || values == n.values.end())
            return;
        Key key{entity->root(), id.primaryKey};
        auto it = registered_.find(key);
        // A record not registered here needs no merge, as the next read takes its row.
        if (it == registered_.end())
            return;
        auto& object = *it->second;
        // Read at that save's version or later (a fetch reached the store before this merge did):
        // the record has those values already, and what this context changed since stays.
        if (values->second.version > 0 && object.version_ >= values->second.version)
            return;
        // The saved values win property by property; other unsaved changes stay.
        std::vector<int> changed;
        for (const auto& [slot, v] : values->second.values) {
            // Compared before the value is overwritten, so hooks later run only for properties
            // that really changed.
            if (!sameValue(object.values_[slot], v))
                changed.push_back(slot);
            object.values_[slot] = v;
            // The snapshot takes the value too, so the property counts as saved. With A in the
            // snapshot, B set here and C saved elsewhere, both end as C and B is gone. An empty
            // snapshot already stands for equal values.
            if (!object.snapshot_.empty())
                object.snapshot_[slot] = v;
        }
        // If the merge removed the last difference, the record is unchanged again and needs no
        // second copy.
        object.trimSnapshot();
        // Loaded but not changed: the keys come from a save, so this context need not write them,
        // and its own unsaved edits to the set are replaced.
        for (const auto& [name, keys] : values->second.manySets)
            object.manySets_[name] = ManagedObject::ManySet{true, false, keys};
        object.version_ = values->second.version;
        if (!object.hasChanges()) {
            touched_.erase(key);
            divergent_.erase(key);
        }
        // Holds the record while the hooks run, since one of them might remove it from the map and
        // make the iterator invalid.
        auto keep = it->second;
        // Hooks run only after all values, sets and the version are in place, so none of them sees
        // a half-merged record.
        for (int slot : changed) {
            const auto& name = keep->entity().properties()[slot].name;
            keep->didChangeValueForKey(name);
            noteValueChanged(*keep, name);
        }
    };
    // Inserted records can be registered here already, for example when a fetch read the new row
    // before this merge ran.
    for (const auto& id : n.inserted)
        refresh(id);
    for (const auto& id : n.updated)
        refresh(id);
}

}  // namespace quorvia
