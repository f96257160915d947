/*
 * Ties a container request to its mirror record and defines when two requests are duplicates. The
 * kind picks the collection or the folder store, and the record is looked up anew on each call, so
 * callers must be ready for null.
 */
#include "CoreLib/DataProvider/Containers/DPContainerUnit.h"

#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFolder.h"

namespace quorvia {

DPContainerUnit::DPContainerUnit(Kind kind, ObjectID containerMID, std::string name)
    : kind_(kind), containerMID_(std::move(containerMID)), name_(std::move(name))
{
}

std::shared_ptr<DBNode> DPContainerUnit::record(DAOTenant& dao) const
{
    if (kind_ == Kind::Collection)
        return dao.collection().objectWithID(containerMID_, true);
    return dao.folder().objectWithID(containerMID_, true);
}

std::shared_ptr<DBNode> DPContainerUnit::record() const
{
    auto dao = DPMirrorAccess::dao(tenantID());
    return dao ? record(*dao) : nullptr;
}

const char* DPContainerUnit::resource(bool plural) const
{
    if (kind_ == Kind::Collection)
        return plural ? "collections" : "collection";
    return plural ? "folders" : "folder";
}

bool DPContainerUnit::isEqual(const DPAbstract& other) const
{
    // The typeid comparison keeps a creation and a rename of one record to the same name apart;
    // the cast alone would accept both.
    auto o = dynamic_cast<const DPContainerUnit*>(&other);
    return o && typeid(*o) == typeid(*this) && o->containerMID_ == containerMID_ && o->name_ == name_;
}

std::size_t DPContainerUnit::hash() const
{
    // Built only from fields isEqual() compares, so equal requests hash alike. Requests that
    // differ just in type share a hash and are told apart by isEqual().
    return std::hash<ObjectID>()(containerMID_) * 31 + std::hash<std::string>()(name_);
}

}  // namespace quorvia
