#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/Base/Services/WorkspaceService.h"
#include "CoreLib/DataProvider/Root/DriveEcho.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFile.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

SyncStatusEffects::SyncStatusEffects(std::string tenantID, std::shared_ptr<DAOTenant> dao,
                                     std::shared_ptr<SyncStatusManager> inFlight, std::shared_ptr<VFSService> drive,
                                     std::shared_ptr<WorkspaceService> desktop)
    : tenantID_(std::move(tenantID))
    , dao_(std::move(dao))
    , inFlight_(std::move(inFlight))
    , drive_(std::move(drive))
    , desktop_(std::move(desktop))
{
}

void SyncStatusEffects::documentTransferred(const std::shared_ptr<DBDocument>& document, int status)
{
    if (document)
        documentTransferred(document, status, document->files());
}

void SyncStatusEffects::documentTransferred(const std::shared_ptr<DBDocument>&, int status, const DBDocument::Files& files)
{
    for (const auto& file : files) {
        const bool wasSynced = status == CurrentSyncStatusSynced && file->synced();
        file->setTransferStatus(status);
        switch (status) {
        case CurrentSyncStatusSynced:
            // Chosen for offline by the arrival: the drive lists its folder anew.
            if (!wasSynced && drive_)
                drive_->resetIndexForPrefix(PathUtil::stringByDeletingLastPathComponent(file->relativePath()));
            if (file->hasCloudExtension() && !file->shouldAddCloudExtension())
                removePlaceholderName(file);
            else if (inFlight_)
                inFlight_->pop(file->objectID());
            break;
        case CurrentSyncStatusSyncing:
            if (inFlight_)
                inFlight_->push(file->objectID());
            break;
        case CurrentSyncStatusTransferFailed:
            if (inFlight_)
                inFlight_->pop(file->objectID());
            break;
        default:
            break;
        }
    }
}

void SyncStatusEffects::removePlaceholderName(const std::shared_ptr<DBFile>& file)
{
    const std::string oldPath = file->fullPath();
    const std::string newPath = PathUtil::stringByDeletingPathExtension(oldPath);
    const auto objectID = file->objectID();
    auto dao = dao_;

    DriveEcho::Step step;
    step.node = file;
    step.operation = DriveEcho::Operation::Rename;
    step.path = oldPath;
    step.destination = newPath;
    // Not renamed on the drive: the mirror is put as the drive's handler would have put it.
    step.undo = [dao, objectID, newPath] {
        if (auto found = dao ? dao->file().objectWithID(objectID, true) : nullptr)
            found->setFilename(PathUtil::lastPathComponent(newPath));
    };
    auto settle = [dao, objectID, inFlight = inFlight_, desktop = desktop_] {
        if (auto found = dao ? dao->file().objectWithID(objectID, true) : nullptr) {
            std::string path = found->fullPath();
            mainQueue().after(0.5, [desktop, path] {
                if (desktop)
                    desktop->refreshPath(path);
            });
        }
        if (inFlight)
            inFlight->pop(objectID);
    };
    DriveEcho::perform(
        tenantID_, {std::move(step)},
        [](const std::string& error) {
            QV_LOG_ERROR(kLogContextPersistence, "DBDocument error removing CV extension: {}", error);
        },
        [settle] { onMain(settle); });
}

}  // namespace quorvia
