/*
 * Carries a change of sync status from the records out to the drive, the in-flight registry, the
 * badges and the notification centre. Control goes in a loop: setCurrentSyncStatus and
 * documentTransferred hand this object to a record's setter, and currentSyncStatusChanged takes
 * the change the records report back and shows it. From there a file without content is renamed to
 * its placeholder name, while documentTransferred starts the opposite rename when content arrives.
 * The renames are asynchronous, so their follow-up steps hold copied paths and an object ID, and
 * look the record up again.
 */
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/FinderService.h"
#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/Base/Services/WorkspaceService.h"
#include "CoreLib/DataProvider/Root/DriveEcho.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SerialQueue.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace quorvia {

// A store or registry given here is fixed and wins over the manager's. Here managed_ keeps its
// default of true, so badges go out even when `tenant` is null.
SyncStatusEffects::SyncStatusEffects(std::string tenantID, std::shared_ptr<DAOTenant> dao,
                                     std::shared_ptr<SyncStatusManager> inFlight, std::shared_ptr<VFSService> drive,
                                     std::shared_ptr<WorkspaceService> desktop, std::shared_ptr<FinderService> finder,
                                     const std::shared_ptr<TenantManager>& tenant, NotificationCenter* center)
    : tenantID_(std::move(tenantID))
    , tenant_(tenant)
    , dao_(std::move(dao))
    , inFlight_(std::move(inFlight))
    , drive_(std::move(drive))
    , desktop_(std::move(desktop))
    , finder_(std::move(finder))
    , center_(center)
{
}

// dao_ and inFlight_ stay null, which makes dao() and inFlight() ask the manager at each use. A
// null tenant gives an empty ID and a false managed_, which silences both status callbacks.
SyncStatusEffects::SyncStatusEffects(const std::shared_ptr<TenantManager>& tenant, std::shared_ptr<VFSService> drive,
                                     std::shared_ptr<WorkspaceService> desktop, std::shared_ptr<FinderService> finder,
                                     NotificationCenter* center)
    : tenantID_(tenant ? tenant->tenantID() : std::string())
    , tenant_(tenant)
    , drive_(std::move(drive))
    , desktop_(std::move(desktop))
    , finder_(std::move(finder))
    , center_(center)
    , managed_(tenant != nullptr)
{
}

SyncStatusEffects SyncStatusEffects::forTenant(const std::string& tenantID, ServiceRegistry& registry)
{
    // The notification centre is kept as a plain pointer, so the registry's centre must outlive
    // the returned object.
    return SyncStatusEffects(TenantManager::forTenant(tenantID, registry), registry.vfs(), registry.workspace(),
                             registry.finder(), &registry.notificationCenter());
}

StatusEffectsOf SyncStatusEffects::ofTenants(ServiceRegistry& registry)
{
    // The registry is captured by reference and must outlive the returned function. Two calls for
    // one tenant give two separate objects, so nothing may rely on state kept in one of them.
    return [&registry](const std::string& tenantID) {
        return std::make_shared<SyncStatusEffects>(forTenant(tenantID, registry));
    };
}

void SyncStatusEffects::setCurrentSyncStatus(const std::shared_ptr<DBNode>& node, int status)
{
    if (node)
        node->setCurrentSyncStatus(status, *this);
}

std::shared_ptr<DAOTenant> SyncStatusEffects::dao() const
{
    if (dao_)
        return dao_;
    // The manager is held weakly; once it is gone this gives null, and callers must cope with
    // having no store.
    auto manager = tenant_.lock();
    return manager ? manager->dao() : nullptr;
}

std::shared_ptr<SyncStatusManager> SyncStatusEffects::inFlight() const
{
    if (inFlight_)
        return inFlight_;
    auto manager = tenant_.lock();
    return manager ? manager->statusManager() : nullptr;
}

void SyncStatusEffects::setDesiredSyncStatus(const std::shared_ptr<DBNode>& node, int value)
{
    // The setter's true result means the choice reached the top of the tree; only then is the
    // tenant's own status looked at.
    if (node && node->setDesiredSyncStatus(value))
        topChosen();
}

void SyncStatusEffects::topChosen()
{
    auto manager = tenant_.lock();
    auto tenant = manager ? manager->tenant() : nullptr;
    // A tenant already synced or mixed is left alone, which also spares the save below.
    if (!tenant || tenant->syncedOrMixed())
        return;
    tenant->setSyncStatus(TenantSyncStatusMixed);
    manager->saveTenantRecord();
}

void SyncStatusEffects::documentTransferred(const std::shared_ptr<DBDocument>& document, int status)
{
    if (document)
        documentTransferred(document, status, document->files());
}

void SyncStatusEffects::documentTransferred(const std::shared_ptr<DBDocument>&, int status, const DBDocument::Files& files)
{
    auto inFlight = this->inFlight();
    for (const auto& file : files) {
        // Read before setTransferStatus, which may change what synced() answers. A file not yet
        // synced when Synced arrives gives false here, so its folder is listed anew; one synced
        // before gives true and the index is left as it is.
        const bool wasSynced = status == CurrentSyncStatusSynced && file->synced();
        if (file->setTransferStatus(status, *this))
            topChosen();
        switch (status) {
        case CurrentSyncStatusSynced:
            // Chosen for offline by the arrival: the drive lists its folder anew.
            if (!wasSynced && drive_)
                drive_->resetIndexForPrefix(PathUtil::stringByDeletingLastPathComponent(file->relativePath()));
            // The count of a renamed placeholder is not dropped here: removePlaceholderName pops
            // it in its settle step, so the file stays in flight during the rename. Popping here
            // as well would take two counts for one transfer.
            if (file->hasCloudExtension() && !file->shouldAddCloudExtension())
                removePlaceholderName(file);
            else if (inFlight)
                inFlight->pop(file->objectID());
            break;
        case CurrentSyncStatusSyncing:
            // Adds one pending item, which a later Synced or TransferFailed outcome takes away
            // again.
            if (inFlight)
                inFlight->push(file->objectID());
            break;
        case CurrentSyncStatusTransferFailed:
            if (inFlight)
                inFlight->pop(file->objectID());
            break;
        default:
            break;
        }
    }
}

void SyncStatusEffects::currentSyncStatusChanged(const std::shared_ptr<DBNode>& node, int previous)
{
    if (!managed_)
        return;
    auto file = std::dynamic_pointer_cast<DBFile>(node);
    if (!file) {
        // A synced node that is no file but still bears the placeholder extension gets no badge
        // update under that name.
        if (node->currentSyncStatus() == CurrentSyncStatusSynced && PathUtil::hasCloudExtension(node->filename()))
            return;
        if (finder_)
            finder_->updateNode(node);
        return;
    }
    // Content kept for bytes the service has not got is still here: the file stays a file.
    if (file->shouldTakePlaceholderName() && !ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(*file))
        contentLeft(file);
    // contentLeft only queues its rename, so this update does not wait for the new name.
    if (finder_)
        finder_->updateNode(node);
    // Only the step from busy to not busy is announced; a change between two busy states, or
    // between two idle ones, posts nothing.
    if (DBNode::syncInProgress(previous) && !file->syncInProgress())
        busyEnded(file);
}

void SyncStatusEffects::tenantStatusChanged(const std::shared_ptr<DBTenant>& tenant)
{
    if (managed_ && finder_)
        finder_->updateTenant(tenant, tenant->finderSyncStatus());
}

void SyncStatusEffects::busyEnded(const std::shared_ptr<DBFile>& file)
{
    // Whether the document's other files are busy is left to whoever waits for it: reading them
    // here would cost every transfer's end a read of the store.
    auto document = center_ ? file->document() : nullptr;
    // Without a notification centre the document is not even read, and the method ends here too.
    if (!document)
        return;
    // Receivers get identifiers, not the record, and must look the document up themselves.
    center_->post(kDocumentNoLongerBusyNotification, {{kUserInfoTenantID, document->tenantID()}, {kUserInfoDocumentID, document->entityID()}});
}

void SyncStatusEffects::contentLeft(const std::shared_ptr<DBFile>& file)
{
    const std::string oldPath = file->fullPath();
    const std::string newPath = PathUtil::stringByAppendingCloudExtension(oldPath);
    // Marks the record before the rename is queued; fixUp takes the mark back if the drive does
    // not do the rename.
    file->setTimelineRenamed(true);
    const auto objectID = file->objectID();

    // Not renamed on the drive: the mirror is put as the drive's handler would have put it.
    auto fixUp = [given = dao_, tenant = tenant_, desktop = desktop_, objectID, newPath] {
        // Runs later on the main queue, when this object may be gone, so it captures its
        // collaborators instead of `this`. The manager is captured weakly and may have ended
        // meanwhile.
        auto manager = tenant.lock();
        auto dao = given ? given : manager ? manager->dao() : nullptr;
        auto found = dao ? dao->file().objectWithID(objectID, true) : nullptr;
        // The record may have been removed while the rename waited; then there is nothing to put
        // right.
        if (!found)
            return;
        // The mark is cleared and the name set before the save, so both are stored together. The
        // folder to refresh is then taken from the record's new path.
        found->setTimelineRenamed(false);
        found->setFilename(PathUtil::lastPathComponent(newPath));
        dao->save();
        if (desktop)
            desktop->refreshPath(PathUtil::stringByDeletingLastPathComponent(found->fullPath()));
    };
    auto queue = drive_ ? drive_->queue() : nullptr;
    if (!queue) {
        QV_LOG_ERROR(kLogContextPersistence, "DBFile error adding cloud view extension: {}", "the drive is not mounted");
        // Queued even though no drive work comes first, because the record must not be renamed
        // inside the setter that led here.
        mainQueue().async(fixUp);
        return;
    }
    // The marker alone, saved by whoever walks the records: the setter that hands this over
    // runs inside that walk.
    queue->async([oldPath, newPath, fixUp] {
        // A returned value is the failure's text. The record belongs to the main thread, so the
        // repair is sent there, and the return skips the touch of a path that was not made.
        if (auto failure = DriveEcho::apply(DriveEcho::Operation::Rename, oldPath, newPath)) {
            QV_LOG_ERROR(kLogContextPersistence, "DBFile error adding cloud view extension: {}", *failure);
            mainQueue().async(fixUp);
            return;
        }
        // As the standard touch utility would, so that watchers of the folder look again.
        ::utimensat(AT_FDCWD, newPath.c_str(), nullptr, 0);
    });
}

void SyncStatusEffects::removePlaceholderName(const std::shared_ptr<DBFile>& file)
{
    const std::string oldPath = file->fullPath();
    // Removes just the last extension: a placeholder of report.pdf becomes report.pdf again. The
    // caller must have checked for the placeholder extension, or a real one would be cut off.
    const std::string newPath = PathUtil::stringByDeletingPathExtension(oldPath);
    const auto objectID = file->objectID();
    // Resolved now and held by the steps below, so the store outlives the rename even if the
    // manager goes.
    auto dao = this->dao();

    DriveEcho::Step step;
    step.node = file;
    step.operation = DriveEcho::Operation::Rename;
    step.path = oldPath;
    step.destination = newPath;
    // Not renamed on the drive: the mirror is put as the drive's handler would have put it.
    step.undo = [dao, objectID, newPath] {
        // Sets the name in the record without saving it.
        if (auto found = dao ? dao->file().objectWithID(objectID, true) : nullptr)
            found->setFilename(PathUtil::lastPathComponent(newPath));
    };
    auto settle = [dao, objectID, inFlight = inFlight(), desktop = desktop_] {
        if (auto found = dao ? dao->file().objectWithID(objectID, true) : nullptr) {
            std::string path = found->fullPath();
            // The refresh waits half a second and uses a copy of the path, so the record is not
            // needed by then.
            mainQueue().after(0.5, [desktop, path] {
                if (desktop)
                    desktop->refreshPath(path);
            });
        }
        // Outside the look-up on purpose: the count is dropped even when the record is gone, or
        // the registry would report a transfer for ever.
        if (inFlight)
            inFlight->pop(objectID);
    };
    // settle goes through onMain because both the records and the registry may be touched only
    // there.
    DriveEcho::perform(
        tenantID_, {std::move(step)},
        [](const std::string& error) {
            QV_LOG_ERROR(kLogContextPersistence, "DBDocument error removing CV extension: {}", error);
        },
        [settle] { onMain(settle); });
}

}  // namespace quorvia
