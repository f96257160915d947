/*
 * Reads one collection and turns the service's collection objects into records. The answer and the
 * failure both move to the main queue, where the completion block runs first, then the
 * notification goes out and done() ends the unit. mapCollection() stands apart from the request:
 * it is static and leaves saving to its caller, so DPCollections can run it over a whole list in
 * another context and save once.
 */
#include "CoreLib/DataProvider/Collection/DPCollection.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/DataProvider/Root/DPMirror.h"
#include "CoreLib/DataProvider/Root/JsonFields.h"
#include "CoreLib/Persistence/CollectionDao.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <typeinfo>

namespace quorvia {

DPCollection::DPCollection(std::string collectionID) : collectionID_(std::move(collectionID))
{
    setRetryOnNetworkError(false);
}

std::string DPCollection::path() const { return pathWithIdentifier("collection", collectionID_); }

nlohmann::json DPCollection::params() const { return {{"fields", kQVCollectionData}}; }

bool DPCollection::isEqual(const DPAbstract& other) const
{
    const auto* collection = dynamic_cast<const DPCollection*>(&other);
    // The exact type is compared too, which keeps equality the same from both sides if a subclass
    // is involved. hash() uses the identifier alone; equal units still hash equally.
    return collection && typeid(*collection) == typeid(*this) && collection->collectionID_ == collectionID_;
}

std::size_t DPCollection::hash() const { return std::hash<std::string>()(collectionID_); }

std::string DPCollection::notificationNameSuccess() const { return kGetCollectionSuccessNotification; }

std::string DPCollection::notificationNameFail() const { return kGetCollectionFailNotification; }

UserInfo DPCollection::userInfo() const
{
    return {{"tenantID", tenantID()}, {"collectionID", collectionID_}};
}

HttpSession::Success DPCollection::successBlock()
{
    // The blocks hold the unit by shared pointer, so it lives until its answer is handled; it must
    // already be owned by one when this is called.
    auto self = std::static_pointer_cast<DPCollection>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json& responseObject) {
        mainQueue().async([self, responseObject] {
            std::shared_ptr<DBCollection> record;
            auto dao = DPMirror::dao(self->tenantID());
            if (dao && responseObject.is_object()) {
                // A single read passes no set and no marker: it asks for no drive folder and
                // leaves the mark of the last listing on the record.
                record = mapCollection(responseObject, dao->collection(), nullptr, std::nullopt);
                if (record)
                    dao->collection().saveToPersistentStore();
            }
            // Reached without a store for the tenant, with an answer that is no object, or with an
            // unusable identifier. The request succeeded, yet callers see a failure.
            if (!record) {
                Error error{kQVErrorDomain, kQVErrorInvalidState, "the collection answer names no collection", {}};
                if (self->errorCompletion_)
                    self->errorCompletion_(error);
                self->postNotification(self->notificationNameFail(), self->userInfo());
                self->done();
                return;
            }
            if (self->collectionCompletion_)
                self->collectionCompletion_(record);
            self->postNotification(self->notificationNameSuccess(), self->userInfo());
            self->done();
        });
    };
}

HttpSession::Failure DPCollection::failureBlock()
{
    auto self = std::static_pointer_cast<DPCollection>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        mainQueue().async([self, error] {
            if (self->errorCompletion_)
                self->errorCompletion_(error);
            self->postNotification(self->notificationNameFail(), self->userInfo());
            self->done();
        });
    };
}

std::shared_ptr<DBCollection> DPCollection::mapCollection(const nlohmann::json& data, CollectionDao& collectionDao,
                                                          std::set<std::shared_ptr<DBCollection>>* excessiveCollections,
                                                          const std::optional<std::string>& preserveMarker)
{
    auto id = JsonFields::string(data, "id");
    // Checked before the lookup and the insert, so a refused entry leaves no empty record behind.
    if (!id || !PathUtil::isSafePathComponent(*id)) {
        QV_LOG_WARN(kLogContextDataProvider, "Skipping a collection without a usable identifier.");
        return nullptr;
    }
    const bool optInNow = JsonFields::boolean(data, "need-to-opt-in").value_or(false);
    auto collection = collectionDao.findByID(*id);
    const bool inserted = !collection;
    if (inserted) {
        collection = collectionDao.insertNew();
        collection->setEntityID(*id);
        if (excessiveCollections && !optInNow)
            excessiveCollections->insert(collection);
    }
    // This has to run before setNeedsOptIn() below, because it compares the stored flag with the
    // new one. Stored true and answered false means just opted into, so the collection is added;
    // stored false and answered false adds nothing. A new record may be added twice, which the set
    // absorbs.
    if (excessiveCollections && collection->needsOptIn() && !optInNow)
        excessiveCollections->insert(collection);

    // The person's rename on the drive goes to the service next: the listing's older name stays
    // out until it has run.
    auto drive = ServiceRegistry::shared().vfs();
    // A record inserted just now always takes the service's name, as it does when there is no
    // drive. Name and file name are kept or replaced together, so they cannot drift apart.
    const bool keepName =
        !inserted && drive && drive->hasNameOrPlaceChangeWaiting(collection->tenantID(), collection->objectID());
    const std::string name = JsonFields::string(data, "name").value_or(std::string());
    if (!keepName)
        collection->setName(name);
    collection->setRoot(true);
    if (!keepName)
        collection->setFilename(collection->uniqueFilename(StringUtil::normalize(name)));
    if (preserveMarker)
        collection->setPreserveMarker(*preserveMarker);
    collection->setAuditing(JsonFields::boolean(data, "auditing").value_or(false));
    collection->setNeedsOptIn(optInNow);
    collection->setShared(JsonFields::has(data, "groups") || JsonFields::has(data, "users"));
    // A missing "has-folders" counts as true, unlike the other flags, so an answer without the
    // field does not mark a collection as having no children.
    collection->setHasChildren(JsonFields::boolean(data, "has-folders").value_or(true));
    auto linkID = JsonFields::string(data, "link");
    collection->setLinkID(linkID);
    collection->setOwner(JsonFields::string(data, "owner"));
    auto archived = JsonFields::dateSeconds(data, "archived-date");
    // An answer without the date clears a stored one, so a collection taken out of the archive
    // loses it.
    collection->setArchivedDate(archived ? std::optional<Date>(Date{*archived}) : std::nullopt);
    // A missing and an empty identifier both mean that the link is gone; the link record is then
    // detached as well, not just its identifier.
    if ((!linkID || linkID->empty()) && collection->link())
        collection->setLink(nullptr);
    return collection;
}

}  // namespace quorvia
