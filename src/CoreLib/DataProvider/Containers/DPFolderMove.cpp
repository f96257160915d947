/*
 * Moves a folder on the server after it was moved on the drive, and puts it back in the mirror if
 * the server refuses. The operation keeps only object identifiers; path() and params() resolve
 * them to server identifiers when the request is built, which is why start() goes to the main
 * thread first. findDependencies() makes the move wait for creations that still have to supply
 * those identifiers. On failure, a 404 leaves the mirror alone, while other errors notify the user
 * and run rollback().
 */
#include "CoreLib/DataProvider/Containers/DPFolderMove.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/DataProvider/Containers/DPCollectionCreate.h"
#include "CoreLib/DataProvider/Containers/DPFolderCreate.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

DPFolderMove::DPFolderMove(ObjectID folderMID, std::optional<ObjectID> sourceParentMID,
                           std::optional<ObjectID> destinationFolderMID, std::optional<ObjectID> collectionMID)
    : folderMID_(std::move(folderMID)), sourceParentMID_(std::move(sourceParentMID)),
      destinationFolderMID_(std::move(destinationFolderMID)), collectionMID_(std::move(collectionMID))
{
}

std::string DPFolderMove::path() const
{
    auto dao = DPMirrorAccess::dao(tenantID());
    auto folder = dao ? dao->folder().objectWithID(folderMID_, true) : nullptr;
    return pathWithIdentifier("folder", folder ? folder->entityID() : std::string());
}

nlohmann::json DPFolderMove::params() const
{
    auto dao = DPMirrorAccess::dao(tenantID());
    auto destination = dao ? dao->folder().objectWithID(destinationFolderMID_, true) : nullptr;
    // Without a destination folder the parent is "none", meaning the top of the collection. A move
    // into folder "f7" of collection "c3" sends {"parent": "f7", "collection": "c3"}; a move to
    // the top of "c3" sends {"parent": "none", "collection": "c3"}. When no collection record is
    // found, the key is left out.
    nlohmann::json body = {{"parent", destination ? nlohmann::json(destination->entityID()) : nlohmann::json("none")}};
    if (auto collection = dao ? dao->collection().objectWithID(collectionMID_, true) : nullptr)
        body["collection"] = collection->entityID();
    return body;
}

void DPFolderMove::start()
{
    if (!started()) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<DPFolderMove>(shared_from_this());
    mainQueue().async([self] { self->PUT(); });
}

std::vector<std::shared_ptr<Operation>> DPFolderMove::findDependencies(const QueuedOperations& queued)
{
    // The folder itself may still be on its way to the server, as may where it goes.
    auto isTarget = [this](const ObjectID& created) {
        // The two destinations are optional, so each is compared only when set; the moved folder
        // itself is always known.
        return created == folderMID_ || (collectionMID_ && *collectionMID_ == created) ||
               (destinationFolderMID_ && *destinationFolderMID_ == created);
    };
    // Only creations count, since they are what gives a record its server identifier; finished
    // ones have nothing left to deliver.
    for (const auto& operation : queued.all()) {
        if (operation->isFinished())
            continue;
        if (auto create = std::dynamic_pointer_cast<DPCollectionCreate>(operation); create && isTarget(create->collectionMID()))
            return {operation};
        if (auto create = std::dynamic_pointer_cast<DPFolderCreate>(operation); create && isTarget(create->folderMID()))
            return {operation};
    }
    return {};
}

HttpSession::Failure DPFolderMove::failureBlock()
{
    auto self = std::static_pointer_cast<DPFolderMove>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        // There may be no response at all, for instance when the connection failed; that case
        // takes the rollback path like the other errors.
        const auto response = responseFromError(error);
        if (response && response->statusCode == kHTTPNotFound) {
            QV_LOG_WARN(kLogContextDataProvider, "Got 404 when tried to move folder. Not doing anything; leaving handling to timeline.");
            self->done();
            return;
        }
        QV_LOG_ERROR(kLogContextDataProvider, "Error moving folder: {}", error.description());
        mainQueue().async([self] {
            // The message comes before the rollback because rollback() may give the folder a
            // different filename, and the user should read the one they moved.
            self->showUIErrorNotification();
            self->rollback();
        });
        self->done();
    };
}

void DPFolderMove::showUIErrorNotification()
{
    auto dao = DPMirrorAccess::dao(tenantID());
    auto folder = dao ? dao->folder().objectWithID(folderMID_, true) : nullptr;
    // Both a missing record and a record without a filename end up as "N/A" in the message.
    const auto name = folder ? folder->optionalFilename() : std::nullopt;
    DPMirrorAccess::showUserNotification(localizedFormat("error.moving.folder", "Errors", name.value_or("N/A")));
}

void DPFolderMove::rollback()
{
    auto dao = DPMirrorAccess::dao(tenantID());
    if (!dao)
        return;
    auto folder = dao->folder().objectWithID(folderMID_, true);
    auto sourceParent = dao->iFolder().objectWithID(sourceParentMID_, true);
    // With no source parent left there is nowhere to put the folder back, so the mirror keeps it
    // at the destination.
    if (!sourceParent) {
        QV_LOG_WARN(kLogContextDataProvider, "DPFolderMove: rollback - sourceParent is nil.");
        return;
    }
    if (!folder)
        return;
    // Both paths must be taken before setParent(), because afterwards the folder reports its
    // restored place and the destination could no longer be refreshed.
    const std::string movedRelativePath = folder->relativePath();
    const std::string movedFullPath = folder->fullPath();
    folder->setParent(sourceParent);
    // A folder of its name made there meanwhile keeps the name; this one comes back beside it.
    if (const auto name = folder->optionalFilename(); name && !folder->siblingsNamed({*name}).empty())
        folder->setFilename(folder->uniqueFilename(*name));
    dao->save();
    // Both ends of the move need this. For "Docs" going back from B to A, A has to show it again
    // and B has to drop it. It follows the save, so whoever lists those parents again reads the
    // restored records.
    DPMirrorAccess::resetIndexBelowParentOf(folder->relativePath());
    DPMirrorAccess::resetIndexBelowParentOf(movedRelativePath);
    DPMirrorAccess::refreshParentOf(movedFullPath);
    DPMirrorAccess::refreshParentOf(folder->fullPath());
}

}  // namespace quorvia
