/*
 * Gives commands their shared behaviour: finding the tenant's services and the record, counting
 * the node as in transfer, comparing, describing and archiving. The tenant identifier is the key
 * to the managers, and entityMID_ names the node for both the status count and the record. A kind
 * that talks to the server overrides run, reaches its client through dataProvider and stores the
 * operation with keep; willAddToQueue opens the status count and didFinish closes it. The
 * CommandFields helpers read a missing or wrongly typed value as absent or false, so decode copes
 * with incomplete archives.
 */
#include "CoreLib/VFS/Commands/VFSCommand.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBNode.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Dispatch.h"
#include "Platform/Error.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/PropertyList.h"

#include <typeinfo>

namespace quorvia {

std::shared_ptr<TenantManager> VFSCommand::tenantManager() const
{
    return TenantManager::forTenant(tenantID_);
}

std::shared_ptr<SyncStatusManager> VFSCommand::statusManager() const
{
    auto manager = tenantManager();
    return manager ? manager->statusManager() : nullptr;
}

std::shared_ptr<CommandDataProvider> VFSCommand::dataProvider(VFSCommandQueue& queue) const
{
    return queue.dataProviderFor(tenantID_);
}

void VFSCommand::keep(const std::optional<std::string>& operationID)
{
    dataProviderIdentifier_ = operationID;
}

std::shared_ptr<DBNode> VFSCommand::node() const
{
    auto manager = tenantManager();
    auto dao = manager ? manager->dao() : nullptr;
    if (!dao)
        return nullptr;
    // A record identifier decides alone: when its record is gone the answer is null, with no
    // second try by entityID_.
    if (entityMID_) {
        auto context = dao->moc();
        if (!context)
            return nullptr;
        auto node = std::dynamic_pointer_cast<DBNode>(context->existingObjectWithID(*entityMID_));
        if (!node || node->isDeleted() || node->isInvalidated())
            return nullptr;
        return node;
    }
    return dao->node().findByID(entityID_);
}

void VFSCommand::run(VFSCommandQueue&)
{
    QVException::abstractMethod();
}

void VFSCommand::willAddToQueue()
{
    // This push has to be matched by one pop in didFinish under the same entityMID_, or the node's
    // count stays off.
    if (auto manager = statusManager())
        manager->push(entityMID_);
    addedToQueueDate_ = mainQueue().now();
}

void VFSCommand::didFinish()
{
    if (auto manager = statusManager())
        manager->pop(entityMID_);
}

bool VFSCommand::isEqual(const VFSCommand* other) const
{
    if (other == this)
        return true;
    // typeid compares the dynamic classes, which lets the kinds' isEqualToCommand cast the other
    // command to their own class.
    if (!other || typeid(*other) != typeid(*this))
        return false;
    return isEqualToCommand(*other);
}

bool VFSCommand::isEqualToCommand(const VFSCommand& other) const
{
    if (&other == this)
        return true;
    // The identifier first: it tells most commands apart, where the tenant is mostly shared.
    return entityID_ == other.entityID_ && tenantID_ == other.tenantID_ && entityMID_ == other.entityMID_ &&
           dataProviderIdentifier_ == other.dataProviderIdentifier_;
}

std::uint64_t VFSCommand::hash() const
{
    using namespace CommandFields;
    // Order counts: part hashes 1, 2, 3 give (1 * 31 + 2) * 31 + 3 = 1026, while 2, 1, 3 give
    // 1956. The operation identifier is left out, which at worst lets unequal commands share a
    // hash.
    return (hashOf(tenantID_) * 31 + hashOf(entityID_)) * 31 + hashOf(entityMID_);
}

std::string VFSCommand::description() const
{
    std::string text = std::string("<") + className() + ": self.tenantID=" + X(tenantID_);
    if (entityID_)
        text += ", self.entityID=" + X(*entityID_);
    if (entityMID_)
        text += ", self.entityMID=" + entityMID_->uri();
    if (dataProviderIdentifier_ && !dataProviderIdentifier_->empty())
        text += ", self.dataProviderIdentifier=" + *dataProviderIdentifier_;
    return text + ">";
}

std::string VFSCommand::descriptionAdding(const std::string& added) const
{
    // The qualified call is needed: a kind's own description calls this method, and a virtual call
    // from here would come back without end.
    std::string text = VFSCommand::description();
    text.insert(text.size() - 1, ", " + added);
    return text;
}

// dataProviderIdentifier_ and addedToQueueDate_ aren't written, so a decoded command doesn't
// regain its operation or its time.
void VFSCommand::encode(PlistDictionary& coder) const
{
    using namespace CommandFields;
    coder["tenantID"] = tenantID_;
    encodeString(coder, "entityID", entityID_);
    encodeMID(coder, "entityMID_URIRepresentation", entityMID_);
}

void VFSCommand::decode(const PlistDictionary& coder)
{
    using namespace CommandFields;
    // The tenant comes first because decodeMID needs it to find the store.
    tenantID_ = decodeString(coder, "tenantID").value_or("");
    entityID_ = decodeString(coder, "entityID");
    entityMID_ = decodeMID(coder, "entityMID_URIRepresentation", tenantID_);
}

bool sameKindOfChange(const VFSCommand& one, const VFSCommand& other)
{
    return one.changesNameOrPlace() && other.changesNameOrPlace() && typeid(one) == typeid(other) &&
           one.entityMID() == other.entityMID();
}

namespace CommandFields {

std::uint64_t hashOf(const std::string& value)
{
    return std::hash<std::string>{}(value);
}

std::uint64_t hashOf(const std::optional<std::string>& value)
{
    return value ? hashOf(*value) : 0;
}

std::uint64_t hashOf(const std::optional<ObjectID>& value)
{
    return value ? std::hash<ObjectID>{}(*value) : 0;
}

void encodeMID(PlistDictionary& coder, const char* key, const std::optional<ObjectID>& mid)
{
    // An absent identifier writes no key, which decodeMID reads back as absent.
    if (mid)
        coder[key] = mid->uri();
}

std::optional<ObjectID> decodeMID(const PlistDictionary& coder, const char* key, const std::string& tenantID)
{
    auto uri = decodeString(coder, key);
    if (!uri)
        return std::nullopt;
    auto mid = ObjectID::fromURI(*uri);
    if (!mid || !mid->isValid())
        return std::nullopt;
    auto manager = TenantManager::forTenant(tenantID);
    auto store = manager ? manager->coredata() : nullptr;
    // The identifier carries the UUID of its store, so a URI from another store is refused even
    // when its form is valid.
    if (!store || store->persistentStoreCoordinator()->uuid() != mid->storeUUID)
        return std::nullopt;
    if (!store->managedObjectModel().entityNamed(mid->entity))
        return std::nullopt;
    // The record isn't fetched here, so it may be gone; node() tests that.
    return mid;
}

void encodeString(PlistDictionary& coder, const char* key, const std::optional<std::string>& value)
{
    if (value)
        coder[key] = *value;
}

std::optional<std::string> decodeString(const PlistDictionary& coder, const char* key)
{
    const PlistValue* value = coder.find(key);
    if (!value)
        return std::nullopt;
    if (const std::string* text = plistString(*value))
        return *text;
    return std::nullopt;
}

void encodeBool(PlistDictionary& coder, const char* key, bool value)
{
    coder[key] = value;
}

bool decodeBool(const PlistDictionary& coder, const char* key)
{
    const PlistValue* value = coder.find(key);
    if (!value)
        return false;
    if (const bool* flag = std::get_if<bool>(value))
        return *flag;
    // A flag stored as an integer counts too: 0 is false, 1 or any other number is true.
    if (const std::int64_t* number = std::get_if<std::int64_t>(value))
        return *number != 0;
    return false;
}

}  // namespace CommandFields

}  // namespace quorvia
