/*
 * Holds the values and relationships of one record and tracks what differs from its saved state.
 * Values sit in slots given by the entity description; the first change to a saved record copies
 * them into a snapshot, and later comparisons against that copy decide what is unsaved. To-one
 * relationships are slots holding the target's primary key, while many-to-many ones are key sets
 * loaded on first use. Setters go through setSlot, which reports to the owning context so that the
 * record is considered at the next save. Related records are found through that context, so they
 * cannot be reached once it is gone.
 */
#include "Platform/ObjectStore/ManagedObject.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/ObjectModel.h"
#include "Platform/ObjectStore/ObjectStore.h"

namespace quorvia {

namespace {

[[noreturn]] void unknownKey(const ManagedObject& object, const std::string& key)
{
    throw QVException(kQVIllegalInvocationException, "entity " + object.entityName() + " has no property " + key);
}

}  // namespace

const std::string& ManagedObject::entityName() const { return entity_->name(); }

// Once the context is gone the store part is empty, and the identifier is no longer valid.
ObjectID ManagedObject::objectID() const
{
    auto context = context_.lock();
    auto store = context ? context->rootStore() : nullptr;
    return ObjectID{store ? store->uuid() : std::string(), entity_->name(), primaryKey_};
}

// Compares contents, so a value set back to what was saved no longer counts as an update. Inserted
// and deleted records answer false, since the context tracks those separately.
bool ManagedObject::isUpdated() const
{
    if (state_ != State::Registered)
        return false;
    // An empty snapshot means no value differs, and the loop does not run. The index is compared
    // too because valuesEqual calls 1 and 1.0 equal, which would hide a change of type.
    for (std::size_t i = 0; i < snapshot_.size(); ++i)
        if (!valuesEqual(values_[i], snapshot_[i]) || values_[i].index() != snapshot_[i].index())
            return true;
    for (const auto& [_, set] : manySets_)
        if (set.changed)
            return true;
    return false;
}

int ManagedObject::slotFor(const std::string& key) const
{
    auto p = entity_->property(key);
    return p ? p->slot : -1;
}

// An unknown name reads as absent, whereas the setters throw for one.
AttributeValue ManagedObject::value(const std::string& key) const
{
    int slot = slotFor(key);
    return slot < 0 ? AttributeValue{} : values_[slot];
}

void ManagedObject::setValue(const std::string& key, AttributeValue v)
{
    int slot = slotFor(key);
    if (slot < 0)
        unknownKey(*this, key);
    setSlot(slot, std::move(v));
}

void ManagedObject::setPrimitiveValue(const std::string& key, AttributeValue value)
{
    int slot = slotFor(key);
    if (slot < 0)
        unknownKey(*this, key);
    setSlot(slot, std::move(value), false);
}

// The order matters: the snapshot is taken before the old value is overwritten, and the hook and
// observers run after the new value is in place, so they read the new one.
void ManagedObject::setSlot(int slot, AttributeValue v, bool notify)
{
    // Setting an equal value of the same type does nothing at all: no snapshot, no report to the
    // context, no hook.
    if (values_[slot].index() == v.index() && valuesEqual(values_[slot], v))
        return;
    // An inserted record has no saved state to compare with, and all its values are written at its
    // first save.
    if (state_ != State::Inserted)
        keepSnapshot();
    values_[slot] = std::move(v);
    auto context = context_.lock();
    if (context)
        context->noteChanged(*this);
    if (!notify)
        return;
    const auto& name = entity_->properties()[slot].name;
    didChangeValueForKey(name);
    if (context)
        context->noteValueChanged(*this, name);
}

void ManagedObject::trimSnapshot()
{
    for (std::size_t i = 0; i < snapshot_.size(); ++i)
        if (values_[i].index() != snapshot_[i].index() || !valuesEqual(values_[i], snapshot_[i]))
            return;
    snapshot_.clear();
}

// For an inserted record this returns every property, absent ones and defaults included.
std::map<std::string, AttributeValue> ManagedObject::changedValues() const
{
    std::map<std::string, AttributeValue> changed;
    for (const auto& p : entity_->properties())
        if (isInserted() || values_[p.slot].index() != snapshotAt(p.slot).index() || !valuesEqual(values_[p.slot], snapshotAt(p.slot)))
            changed[p.name] = values_[p.slot];
    return changed;
}

std::optional<std::string> ManagedObject::optionalString(const std::string& key) const
{
    auto v = value(key);
    if (auto s = std::get_if<std::string>(&v))
        return *s;
    return std::nullopt;
}

// Only an absent value gives nothing; a value of another kind goes through valueToInt, so a text
// reads as 0.
std::optional<std::int64_t> ManagedObject::optionalInt(const std::string& key) const
{
    auto v = value(key);
    if (isNull(v))
        return std::nullopt;
    return valueToInt(v);
}

std::optional<Date> ManagedObject::dateValue(const std::string& key) const
{
    auto v = value(key);
    if (auto d = std::get_if<Date>(&v))
        return *d;
    return std::nullopt;
}

// No value is stored as absent, which stays distinct from an empty text.
void ManagedObject::setString(const std::string& key, std::optional<std::string> v)
{
    setValue(key, v ? AttributeValue{std::move(*v)} : AttributeValue{});
}

void ManagedObject::setInt(const std::string& key, std::optional<std::int64_t> v)
{
    setValue(key, v ? AttributeValue{*v} : AttributeValue{});
}

void ManagedObject::setDate(const std::string& key, std::optional<Date> v)
{
    setValue(key, v ? AttributeValue{*v} : AttributeValue{});
}

// The slot holds only a key, so the context looks the record up, reading its row if necessary. The
// result is null when the slot is empty, the context is gone, or the target is deleted or cannot
// be read.
std::shared_ptr<ManagedObject> ManagedObject::relatedObject(const std::string& key) const
{
    auto p = entity_->property(key);
    if (!p || !p->isRelationship)
        unknownKey(*this, key);
    const auto& v = values_[p->slot];
    auto context = context_.lock();
    if (isNull(v) || !context)
        return nullptr;
    return context->objectForKey(*p->destination->root(), valueToInt(v));
}

void ManagedObject::setRelatedObject(const std::string& key, const std::shared_ptr<ManagedObject>& target)
{
    auto p = entity_->property(key);
    if (!p || !p->isRelationship)
        unknownKey(*this, key);
    // Checked before anything is changed, so a target of the wrong entity leaves both sides as
    // they were.
    if (target && !target->entity().isKindOf(p->destination))
        throw QVException(kQVIllegalInvocationException, key + " of " + entityName() + " cannot hold a " + target->entityName());
    // A one-to-one relationship keeps both sides; a one-to-many one is read from this side.
    auto inverse = p->destination->property(p->relationship->inverse);
    // Suppose A is paired with X and B with Y, and A is set to Y. X loses its link to A, B loses
    // its link to Y, Y points to A, and the last line points A to Y. The slots are set directly
    // because calling setRelatedObject on the other side would lead back here.
    if (inverse && inverse->isRelationship) {
        // The old partner is found through this record's own slot, so this must come before that
        // slot is overwritten.
        if (auto old = relatedObject(key); old && old != target)
            old->setSlot(inverse->slot, AttributeValue{});
        if (target) {
            if (auto previous = target->relatedObject(inverse->name); previous && previous.get() != this)
                previous->setSlot(slotFor(key), AttributeValue{});
            target->setSlot(inverse->slot, AttributeValue{primaryKey_});
        }
    }
    setSlot(p->slot, target ? AttributeValue{target->primaryKey_} : AttributeValue{});
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObject::relatedObjects(const std::string& key) const
{
    auto toMany = entity_->toManyRelationship(key);
    if (!toMany)
        unknownKey(*this, key);
    auto context = context_.lock();
    if (!context)
        return {};
    // The other side holds the key, so the members are found by a fetch; it also sees targets
    // whose link was changed in this context but not saved. A failed fetch reads as no members.
    if (toMany->inverseProperty) {
        FetchRequest request{toMany->destination->name(), Predicate::relatesTo(toMany->inverseProperty->name, primaryKey_), {}, 0};
        return context->executeFetch(request).value_or(std::vector<std::shared_ptr<ManagedObject>>{});
    }
    // Keys whose record cannot be found, or is deleted here, are left out rather than returned as
    // null.
    std::vector<std::shared_ptr<ManagedObject>> out;
    for (auto k : manySet(key).keys)
        if (auto o = context->objectForKey(*toMany->destination->root(), k); o && !o->isDeleted())
            out.push_back(std::move(o));
    return out;
}

// Loads the keys on first use and then answers from memory. It works from const readers because
// the map is mutable; the loaded flag keeps an empty set from being read again.
ManagedObject::ManySet& ManagedObject::manySet(const std::string& key) const
{
    auto& set = manySets_[key];
    if (!set.loaded) {
        if (auto context = context_.lock())
            set.keys = context->loadManySet(*this, key);
        set.loaded = true;
    }
    return set;
}

void ManagedObject::addRelatedObject(const std::string& key, const std::shared_ptr<ManagedObject>& target)
{
    auto toMany = entity_->toManyRelationship(key);
    if (!toMany || !target)
        unknownKey(*this, key);
    // In a one-to-many relationship the target's to-one slot is the only stored side, so adding a
    // member means pointing the target here.
    if (toMany->inverseProperty) {
        target->setRelatedObject(toMany->inverseProperty->name, std::const_pointer_cast<ManagedObject>(shared_from_this()));
        return;
    }
    auto& mine = manySet(key);
    // The two references may lead into the map of one record when it is related to itself;
    // std::map keeps the first valid while the second adds an entry.
    auto& theirs = target->manySet(toMany->relationship->inverse);
    // The flag is set only when the key is new, so adding an existing member causes nothing to be
    // written.
    if (mine.keys.insert(target->primaryKey_).second)
        mine.changed = true;
    if (theirs.keys.insert(primaryKey_).second)
        theirs.changed = true;
    if (auto context = context_.lock()) {
        context->noteChanged(*this);
        context->noteChanged(*target);
    }
}

void ManagedObject::removeRelatedObject(const std::string& key, const std::shared_ptr<ManagedObject>& target)
{
    auto toMany = entity_->toManyRelationship(key);
    if (!toMany || !target)
        unknownKey(*this, key);
    if (toMany->inverseProperty) {
        // Clears the link only if the target still points here; otherwise the call would detach it
        // from another owner.
        if (valueToInt(target->value(toMany->inverseProperty->name)) == primaryKey_)
            target->setRelatedObject(toMany->inverseProperty->name, nullptr);
        return;
    }
    auto& mine = manySet(key);
    auto& theirs = target->manySet(toMany->relationship->inverse);
    if (mine.keys.erase(target->primaryKey_))
        mine.changed = true;
    if (theirs.keys.erase(primaryKey_))
        theirs.changed = true;
    if (auto context = context_.lock()) {
        context->noteChanged(*this);
        context->noteChanged(*target);
    }
}

// Compares keys without fetching the related records. An unknown relationship answers false
// instead of throwing.
bool ManagedObject::relatedKeysContain(const std::string& key, std::int64_t primaryKey) const
{
    if (!entity_->toManyRelationship(key))
        return false;
    return manySet(key).keys.count(primaryKey) > 0;
}

}  // namespace quorvia
