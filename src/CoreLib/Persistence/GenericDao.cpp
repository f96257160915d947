/*
 * Runs fetches, counts, inserts, deletes and saves for one entity in one managed object context.
 * The context and entity description are looked up on first need and then kept, so an object can
 * be constructed before the store is opened. Failed fetches and counts are logged and reported as
 * empty results, whereas failed saves are logged and thrown. Inserts and deletes stay in the
 * context until a save follows.
 */
#include "CoreLib/Persistence/GenericDao.h"

#include "CoreLib/Persistence/ContextStoreAdditions.h"
#include "Platform/Log.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/ObjectStore/ObjectModel.h"

#include <mutex>

namespace quorvia {

namespace {

std::mutex providerMutex;
GenericDao::ContextProvider defaultProvider;  // guarded by providerMutex

}  // namespace

void GenericDao::setDefaultContextProvider(ContextProvider provider)
{
    std::lock_guard lock(providerMutex);
    defaultProvider = std::move(provider);
}

GenericDao::GenericDao(std::string entityName, std::vector<SortDescriptor> defaultSortDescriptors)
    : entityName_(std::move(entityName)), defaultSortDescriptors_(std::move(defaultSortDescriptors))
{
}

GenericDao::GenericDao(std::shared_ptr<ManagedObjectContext> moc, std::string entityName, std::vector<SortDescriptor> defaultSortDescriptors)
    : moc_(std::move(moc)), entityName_(std::move(entityName)), defaultSortDescriptors_(std::move(defaultSortDescriptors))
{
}

const std::shared_ptr<ManagedObjectContext>& GenericDao::moc()
{
    // A context given to the constructor is kept; otherwise the provider supplies one and it is
    // kept from then on. Replacing the provider later does not affect an object that already has
    // its context.
    if (!moc_) {
        ContextProvider provider;
        {
            // Copied out so that the provider runs without providerMutex: opening a store inside
            // it may itself need a default context.
            std::lock_guard lock(providerMutex);
            provider = defaultProvider;
        }
        if (provider)
            moc_ = provider();
        // An empty result is not remembered, so a later call asks the provider again.
        if (!moc_)
            throw QVException(kQVIllegalStateException, "no context for the " + entityName_ + " data-access object");
    }
    return moc_;
}

const EntityDescription& GenericDao::entityDescription()
{
    // A borrowed pointer into the model. It stays matched to the context because moc_ is not
    // replaced once set.
    if (!entityDescription_) {
        entityDescription_ = moc()->model().entityNamed(entityName_);
        if (!entityDescription_)
            throw QVException(kQVIllegalStateException, "no entity " + entityName_ + " in the context's model");
    }
    return *entityDescription_;
}

FetchRequest GenericDao::fetchRequest() const { return FetchRequest{entityName_, {}, defaultSortDescriptors_, 0}; }

std::optional<GenericDao::Objects> GenericDao::fetchObjects(const Predicate& predicate, const std::vector<SortDescriptor>& sortDescriptors)
{
    auto request = fetchRequest();
    request.predicate = predicate;
    // A given order replaces the default sort; it is not added to it.
    if (!sortDescriptors.empty())
        request.sortDescriptors = sortDescriptors;
    Error error;
    // An empty optional means failure, while an empty vector means nothing matched. Callers using
    // value_or give up that difference.
    auto result = moc()->executeFetch(request, &error);
    if (!result)
        QV_LOG_ERROR(kLogContextCore, "Error while fetching entities: {}, {}", error.description(), predicate.description());
    return result;
}

GenericDao::Objects GenericDao::findAllObjects() { return fetchObjects(Predicate()).value_or(Objects{}); }

std::size_t GenericDao::countWithPredicate(const Predicate& predicate)
{
    auto request = fetchRequest();
    request.predicate = predicate;
    Error error;
    auto n = moc()->count(request, &error);
    if (!n) {
        // Read as none, as isEmpty does; the caller tests whether any exist.
        QV_LOG_ERROR(kLogContextCore, "Error countingForFetchRequest: {}", error.description());
        return 0;
    }
    return *n;
}

bool GenericDao::isEmpty()
{
    Error error;
    auto n = moc()->count(fetchRequest(), &error);
    if (!n) {
        QV_LOG_ERROR(kLogContextCore, "isEmpty error: {}", error.message);
        // A true answer therefore does not prove that there are no records.
        return true;
    }
    return *n == 0;
}

std::shared_ptr<ManagedObject> GenericDao::findObjectByID(const AttributeValue& id)
{
    // A null id is answered before the attribute check, so it means "not found" and does not
    // throw.
    if (isNull(id))
        return nullptr;
    if (attributeID_.empty())
        throw QVException("ID attribute is not defined", "no ID attribute");
    // Text is compared as it is; other kinds of value are converted to an integer first.
    auto key = std::holds_alternative<std::string>(id) ? id : AttributeValue{valueToInt(id)};
    auto found = fetchObjects(Predicate::equal(attributeID_, key));
    if (!found || found->empty())
        return nullptr;
    return found->back();
}

GenericDao::Objects GenericDao::findAllObjectsByIDs(const std::optional<std::vector<AttributeValue>>& ids,
                                                    const std::vector<SortDescriptor>& sortDescriptors)
{
    if (attributeID_.empty())
        throw QVException("ID attribute is not defined", "no ID attribute");
    if (!ids)
        return {};
    // The result follows the sort, not the order of the ids, and can be shorter than the list
    // because ids without a record are simply absent.
    return fetchObjects(Predicate::in(attributeID_, *ids), sortDescriptors).value_or(Objects{});
}

std::shared_ptr<ManagedObject> GenericDao::objectWithMID(const std::optional<ObjectID>& id, bool allowNull)
{
    if (!id)
        return nullptr;
    Error error;
    // allowNull only silences the log; a missing object gives null either way.
    auto object = moc()->existingObjectWithID(*id, &error);
    if (!object && !allowNull)
        QV_LOG_ERROR(kLogContextPersistence, "Error fetching existing object with ID = {}: {}", id->uri(), error.description());
    return object;
}

GenericDao::Objects GenericDao::findOrphansWithMarker(const std::string& marker)
{
    Objects orphans;
    // The comparison is made in memory. For marker "b", records holding "a" or no marker are
    // returned and those holding "b" are not. A failed fetch gives no orphans, so a caller that
    // deletes the result removes nothing.
    for (auto& o : findAllObjects()) {
        auto value = o->value("preserveMarker");
        if (isNull(value) || valueToString(value) != marker)
            orphans.push_back(o);
    }
    return orphans;
}

std::shared_ptr<ManagedObject> GenericDao::insertNewObject() { return moc()->insertNewObject(entityName_); }

std::shared_ptr<ManagedObject> GenericDao::getExistingOrNewObject(const AttributeValue& id)
{
    // The new record exists only in the context until the caller saves. A null id matches nothing,
    // so each call with one inserts another record.
    if (auto existing = findObjectByID(id))
        return existing;
    auto object = insertNewObject();
    object->setValue(attributeID_, id);
    return object;
}

bool GenericDao::deleteObject(const std::shared_ptr<ManagedObject>& object, bool andSave)
{
    // Nothing to delete counts as success, and no save is made even when andSave is set.
    if (!object)
        return true;
    moc()->deleteObject(object);
    return andSave ? saveToPersistentStore() : true;
}

bool GenericDao::deleteEntityWithID(const AttributeValue& id, bool andSave)
{
    auto object = findObjectByID(id);
    // False means that no record was found; a failed save throws instead.
    if (!object)
        return false;
    return deleteObject(object, andSave);
}

bool GenericDao::deleteEntities(const Objects& objects, bool andSave)
{
    for (const auto& o : objects)
        moc()->deleteObject(o);
    // One save covers the whole batch. It also runs for an empty list, so callers wanting to avoid
    // that must test first.
    return andSave ? saveToPersistentStore() : true;
}

bool GenericDao::deleteAll()
{
    Error error;
    // Order does not matter for deletion, so the default sort is left out of this request.
    auto all = moc()->executeFetch(FetchRequest{entityName_, {}, {}, 0}, &error);
    if (all)
        for (const auto& o : *all)
            moc()->deleteObject(o);
    else
        QV_LOG_ERROR(kLogContextCore, "Error while fetching entities: {}, {}", error.description(), "TRUEPREDICATE");
    return saveToPersistentStore();
}

// Returns true or throws; callers never receive false.
bool GenericDao::save()
{
    Error error;
    if (moc()->save(&error))
        return true;
    QV_LOG_ERROR(kLogContextPersistence, "Error saving {}: {}", entityName_, error.description());
    throw QVException(kQVManagedObjectContextSaveException, error.message);
}

bool GenericDao::saveToPersistentStore()
{
    Error error;
    // The qualifier is needed: without it the name would find this member function, which hides
    // the namespace function.
    if (quorvia::saveToPersistentStore(moc(), &error))
        return true;
    QV_LOG_ERROR(kLogContextPersistence, "Error saving to persistent store {}: {}", entityName_, error.description());
    throw QVException(kQVManagedObjectContextSaveException, error.message);
}

}  // namespace quorvia
