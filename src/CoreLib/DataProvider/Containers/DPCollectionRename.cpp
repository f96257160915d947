#include "CoreLib/DataProvider/Containers/DPCollectionRename.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/DataProvider/Containers/DPCollectionCreate.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

DPCollectionRename::DPCollectionRename(ObjectID collectionMID, std::string collectionName, std::string oldName,
                                       std::string oldFilename)
    : collectionMID_(std::move(collectionMID)), collectionName_(std::move(collectionName)), oldName_(std::move(oldName)),
      oldFilename_(std::move(oldFilename))
{
}

std::string DPCollectionRename::path() const
{
    auto dao = DPMirrorAccess::dao(tenantID());
    auto collection = dao ? dao->collection().objectWithID(collectionMID_, true) : nullptr;
    return pathWithIdentifier("collection", collection ? collection->entityID() : std::string());
}

void DPCollectionRename::start()
{
    if (!started()) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<DPCollectionRename>(shared_from_this());
    mainQueue().async([self] { self->PUT(); });
}

std::vector<std::shared_ptr<Operation>> DPCollectionRename::findDependencies(const std::vector<std::shared_ptr<Operation>>& operations)
{
    std::vector<std::shared_ptr<Operation>> dependencies;
    for (const auto& operation : operations) {
        if (operation.get() == this || operation->isFinished())
            continue;
        if (auto create = std::dynamic_pointer_cast<DPCollectionCreate>(operation); create && create->collectionMID() == collectionMID_)
            dependencies.push_back(operation);
        else if (auto rename = std::dynamic_pointer_cast<DPCollectionRename>(operation); rename && rename->collectionMID_ == collectionMID_)
            dependencies.push_back(operation);
    }
    return dependencies;
}

HttpSession::Failure DPCollectionRename::failureBlock()
{
    auto self = std::static_pointer_cast<DPCollectionRename>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        mainQueue().async([self, text = error.description()] {
            QV_LOG_ERROR(kLogContextDataProvider, "Error renaming collection: {}", text);
            self->rollback();
            DPMirrorAccess::showUserNotification(localizedFormat("error.renaming.collection", "Errors", self->oldFilename_));
            self->done();
        });
    };
}

void DPCollectionRename::rollback()
{
    const std::string tenant = tenantID();
    DPMirrorAccess::popSyncStatus(tenant, collectionMID_);
    auto dao = DPMirrorAccess::dao(tenant);
    auto collection = dao ? dao->collection().objectWithID(collectionMID_, true) : nullptr;
    if (!collection)
        return;
    collection->setName(oldName_);
    collection->setFilename(oldFilename_);
    dao->save();
}

bool DPCollectionRename::isEqual(const DPAbstract& other) const
{
    auto o = dynamic_cast<const DPCollectionRename*>(&other);
    return o && typeid(*o) == typeid(*this) && o->collectionMID_ == collectionMID_ && o->collectionName_ == collectionName_;
}

std::size_t DPCollectionRename::hash() const
{
    return std::hash<ObjectID>()(collectionMID_) * 31 + std::hash<std::string>()(collectionName_);
}

}  // namespace quorvia
