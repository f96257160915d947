/*
 * Orders a collection's rename among the queued operations and restores the mirror when the server
 * refuses it. The base class sends the PUT and, on failure, calls refused() on the main thread and
 * then done(). The values to restore are the ones handed to the constructor, so they don't depend
 * on what the record holds by then.
 */
#include "CoreLib/DataProvider/Containers/DPCollectionRename.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/DataProvider/Containers/DPCollectionCreate.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "Platform/Log.h"

namespace quorvia {

DPCollectionRename::DPCollectionRename(ObjectID collectionMID, std::string collectionName, std::string oldName,
                                       std::string oldFilename)
    : DPContainerRename(Kind::Collection, std::move(collectionMID), std::move(collectionName)),
      oldName_(std::move(oldName)), oldFilename_(std::move(oldFilename))
{
}

std::vector<std::shared_ptr<Operation>> DPCollectionRename::findDependencies(const QueuedOperations& queued)
{
    std::vector<std::shared_ptr<Operation>> dependencies;
    // A creation must finish first because path() takes the server's identifier from the record.
    // An earlier rename must finish so that the names reach the server in order: with A to B still
    // running, B to C waits. All matches are collected, not just the first.
    for (const auto& operation : queued.all()) {
        if (operation.get() == this || operation->isFinished())
            continue;
        if (auto create = std::dynamic_pointer_cast<DPCollectionCreate>(operation); create && create->collectionMID() == collectionMID())
            dependencies.push_back(operation);
        else if (auto rename = std::dynamic_pointer_cast<DPCollectionRename>(operation); rename && rename->collectionMID() == collectionMID())
            dependencies.push_back(operation);
    }
    return dependencies;
}

void DPCollectionRename::refused(const std::string& error)
{
    QV_LOG_ERROR(kLogContextDataProvider, "Error renaming collection: {}", error);
    rollback();
    DPMirrorAccess::showUserNotification(localizedFormat("error.renaming.collection", "Errors", oldFilename_));
}

void DPCollectionRename::rollback()
{
    const std::string tenant = tenantID();
    // Popped before the record is looked up, so the status entry goes even when the record no
    // longer exists.
    DPMirrorAccess::popSyncStatus(tenant, collectionMID());
    auto dao = DPMirrorAccess::dao(tenant);
    auto collection = dao ? dao->collection().objectWithID(collectionMID(), true) : nullptr;
    if (!collection)
        return;
    collection->setName(oldName_);
    collection->setFilename(oldFilename_);
    dao->save();
}

}  // namespace quorvia
