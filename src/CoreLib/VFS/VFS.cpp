/*
 * Runs the life of the drive: a mount builds a QuorviaFS and a UserFileSystem around it, didMount
 * starts the queue, the sync and the commands on the main thread, and unmount stops the drive in
 * stages before dropping it. Around this it answers questions about work still waiting, by
 * searching the command queue's lists, the pending writes of the current file system and the
 * shared trackers of name and content changes. Database saves are gathered and made in numbered
 * flushes on the main thread, which other threads can wait for. The command queue, dispatch
 * service, path index and cloud view are made on first use.
 */
#include "CoreLib/VFS/VFS.h"

#include "CoreLib/Persistence/LeftoverFileRepair.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/LeftoverFileRepair.h"
#include "CoreLib/Persistence/NodeDao.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/CloudView/CloudView.h"
#include "CoreLib/VFS/CloudView/OpenFileHandler.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/DBPathHelper.h"
#include "CoreLib/VFS/DispatchService/VFSDeleteDispatchService.h"
#include "CoreLib/VFS/ExtendedAttributeNames.h"
#include "CoreLib/VFS/ListingCache.h"
#include "CoreLib/VFS/PathHandlers/PHFoldersAndDocuments.h"
#include "CoreLib/VFS/QuorviaFS.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "CoreLib/VFS/VFSContentChanges.h"
#include "CoreLib/VFS/VFSNameChanges.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserFileSystem.h"

#include <algorithm>
#include <unistd.h>

namespace quorvia {

namespace {

// A stop waits this long for calls still under way (network waits are abandoned first).
constexpr std::chrono::seconds kDriveStopTimeout{60};

// The drive's caches follow the path index, and whatever they forget the kernel forgets too:
// it keeps attributes long, so it must never keep one the drive no longer answers. Extended
// attributes that clients set go only with their own path, never with a folder's or a whole reset.
DBPathHelper::CacheHooks cacheHooksFor(const std::shared_ptr<QuorviaFS>& fileSystem,
                                       const std::weak_ptr<UserFileSystem>& drive)
{
    // The drive is held weakly because the path helper stores these hooks: a strong reference
    // would keep a stopped drive alive after unmount has dropped it. Once it is gone, the hooks
    // still clear the file system's own caches.
    auto invalidate = [drive](const std::vector<std::string>& paths) {
        if (auto fuse = drive.lock(); fuse && !paths.empty())
            fuse->invalidatePaths(paths);
    };
    return {
        [fileSystem, invalidate, drive] {
            // The drive's own cache is emptied first and returns the paths for the kernel to
            // forget. In the other order, the kernel could ask again at once and be given the old
            // attributes. Names kept as missing are forgotten by a call of their own.
            invalidate(fileSystem->foldersAndDocuments().clearAttributeCache());
            if (auto fuse = drive.lock())
                fuse->forgetMissingNames();
        },
        [fileSystem, invalidate](const std::string& path) {
            fileSystem->foldersAndDocuments().forgetPath(path);
            fileSystem->foldersAndDocuments().forgetExtendedAttributes(path);
            invalidate({path});
        },
    };
}

}  // namespace

// The two change trackers exist from here on and are handed to the command queue when that is
// first made, so questions about waiting changes have an answer even before there is a queue.
VFS::VFS(DriveEnvironment environment)
    : environment_(std::move(environment)),
      nameChanges_(std::make_shared<VFSNameChanges>()),
      contentChanges_(std::make_shared<VFSContentChanges>()),
      listingCache_(std::make_unique<ListingCache>())
{
    // The drive's own look-up of a tenant's records, as its paths use.
    contentChanges_->setFileLookup([lookup = environment_.tenantDao](const VFSCommand& command) -> std::shared_ptr<DBFile> {
        // Without a store for the tenant, the node the command carries is used, or null if it is
        // not a DBFile. With a store, only the object ID counts: a command without one gives null,
        // even if it carries a node.
        auto dao = lookup ? lookup(command.tenantID()) : nullptr;
        if (!dao)
            return std::dynamic_pointer_cast<DBFile>(command.node());
        return command.entityMID() ? dao->file().objectWithID(command.entityMID(), true) : nullptr;
    });
    // These callbacks are set on NodeDao itself, not on one object, and capture this. The
    // destructor must take them back, or a later query would call into a destroyed VFS. Asking
    // them makes the dispatch service or the command queue if it is not there yet.
    NodeDao::setPendingDeletes({
        [this](const std::string& entityID) { return dispatchService().containsRequestWithEntityID(entityID); },
        [this](const DBNode& node) { return commandQueue().containsPureDeleteCommandForNode(node); },
    });
}

VFS::~VFS()
{
    NodeDao::setPendingDeletes({});
    NotificationCenter::defaultCenter().removeObserver(this);
}

void VFS::setup()
{
    // Called only to have the cloud view made now; the result is not needed.
    cloudView();
    auto& center = NotificationCenter::defaultCenter();
    // Removing the observer first keeps a second setup from registering twice, which would mount
    // twice for one notification.
    center.removeObserver(this, kMountPathDeterminedNotification);
    center.addObserver(this, kMountPathDeterminedNotification, [this](const Notification& notification) {
        if (auto path = stringValue(notification.userInfo, "path"))
            mount(*path);
    });
}

// Builds the file system, then the drive around it, connects callbacks and cache hooks, and mounts
// last. The mount handlers may fire as soon as mount is called, so fuse_ and the hooks have to be
// in place by then.
void VFS::mount(const std::string& mountPath)
{
    assertMain();
    mountPath_ = mountPath;
    {
        // Other threads ask it of writes not yet released.
        std::lock_guard lock(fuseMutex_);
        fileSystem_ = std::make_shared<QuorviaFS>(*this);
    }
    UserFileSystem::Options options;
    options.userNamespaceAliases = {std::begin(kComputedExtendedAttributes), std::end(kComputedExtendedAttributes)};
    options.anonymize = [](const std::string& value) { return X(value); };
    // Invalidations name the mirror's decomposed paths; a name the kernel keeps as missing is
    // noted in that form too.
    options.normalize = [](const std::string& path) { return QuorviaFS::normalizedPath(path).value_or(path); };
    auto drive = std::make_shared<UserFileSystem>(fileSystem_, options);
    {
        std::lock_guard lock(fuseMutex_);
        fuse_ = drive;
    }
    // The drive keeps both handlers and this object keeps the drive, so a strong reference here
    // would be a cycle that frees neither.
    std::weak_ptr<VFS> weak = weak_from_this();
    drive->setDidMountHandler([weak](const std::string& path) {
        if (auto self = weak.lock())
            self->didMount(path);
    });
    drive->setDidUnmountHandler([weak] {
        if (auto self = weak.lock())
            self->didUnmount();
    });
    // These hooks name the new drive. Hooks left from an earlier mount would clear the caches of
    // the old file system and leave the new one's untouched.
    pathHelper().setCacheHooks(cacheHooksFor(fileSystem_, drive));
    QV_LOG_INFO(kLogContextVFS, "Attempting to mount at: {}", X(mountPath));
    drive->mount(mountPath);
}

// Sets the flag on the calling thread, so mounted() is true at once, and leaves everything else to
// the main queue. If the service is gone by then, nothing more happens.
void VFS::didMount(const std::string& mountPath)
{
    QV_LOG_INFO(kLogContextVFS, "VFS didMount");
    mounted_ = true;
    std::weak_ptr<VFS> weak = weak_from_this();
    mainQueue().async([weak, mountPath] {
        auto self = weak.lock();
        if (!self)
            return;
        QV_LOG_INFO(kLogContextVFS, "Disk mounted: {}", X(mountPath));
        NotificationCenter::defaultCenter().post(kVFSMountCompletedNotification);
        if (self->environment_.afterMount)
            self->environment_.afterMount();
        // Each mount gets a new queue, made before the Finder, the sync and the timelines are
        // told, so that they can already use it. Commands start last, after the sync and the
        // timelines have been called.
        self->queue_ = std::make_shared<SerialQueue>("VFS-Queue");
        if (auto finder = ServiceRegistry::shared().finder())
            finder->driveMounted(mountPath);
        if (self->environment_.initialSync)
            self->environment_.initialSync();
        if (self->environment_.startTimelines)
            self->environment_.startTimelines(self->cloudViewEnabled());
        self->commandQueue().start();
    });
}

void VFS::postOnMain(const char* name)
{
    // Copied into a string because the block may run after the caller's pointer has stopped being
    // valid.
    std::string notification = name;
    onMain([notification] { NotificationCenter::defaultCenter().post(notification); });
}

// Stops the drive in three steps: a stop without waiting on the VFS queue, a stop with a time
// limit on the global queue, and the drop of the references on the main queue. The blocks share
// the drive by strong reference, so it lives until the last of them is done.
void VFS::unmount()
{
    // A drive call waiting for the service would hold the drive's thread past the unmount, and
    // the mirror the next mount shows may be another (a logout, a repair).
    CloudFetch::abandonWaits();
    {
        std::lock_guard lock(cloudViewMutex_);
        if (cloudView_)
            cloudView_->forgetFetches();
    }
    // With no drive there is nothing to stop, and listeners get the completed notification without
    // a started one. With a drive, didUnmount sees to the end of the unmount instead.
    if (!fuse()) {
        postOnMain(kVFSUnmountCompletedNotification);
        return;
    }
    postOnMain(kVFSUnmountStartedNotification);
    QV_LOG_INFO(kLogContextVFS, "About to determine queue for unmounting operation.");
    // The counter belongs to the main thread, so both the increment and the decrement run there.
    // waitUntilStopped watches it.
    onMain([weak = weak_from_this()] {
        if (auto self = weak.lock())
            ++self->unmountsUnderWay_;
    });
    std::weak_ptr<VFS> weak = weak_from_this();
    auto work = [weak, drive = fuse()] {
        QV_LOG_INFO(kLogContextVFS, "Will unmount disk.");
        // Asked here, in turn with the application's own operations on the drive; only this
        // drive is stopped (a second unmount finds it stopped).
        drive->stop(std::chrono::milliseconds(0));
        // Its threads are waited for where no owner of the drive waits in turn (dropping the
        // service waits for "VFS-Queue"), and off the main thread, which calls may still need:
        // nothing of the drive runs once the reference below goes.
        globalQueue().async([weak, drive] {
            if (!drive->stop(kDriveStopTimeout))
                QV_LOG_ERROR(kLogContextVFS, "The drive did not stop within {} s; it ends on its own.",
                             std::chrono::duration_cast<std::chrono::seconds>(kDriveStopTimeout).count());
            QV_LOG_INFO(kLogContextVFS, "Did unmount disk.");
            mainQueue().async([weak, drive] {
                auto self = weak.lock();
                if (!self)
                    return;
                // Declared outside the locked block so that the drive and the file system are
                // destroyed after fuseMutex_ is released. Destroying them under the lock would
                // deadlock if anything in their teardown called fuse().
                std::shared_ptr<UserFileSystem> dropped;
                std::shared_ptr<QuorviaFS> droppedFileSystem;
                {
                    std::lock_guard lock(self->fuseMutex_);
                    // A drive mounted since is not this one's to drop.
                    if (self->fuse_ == drive) {
                        dropped = std::move(self->fuse_);
                        droppedFileSystem = std::move(self->fileSystem_);
                    }
                }
                --self->unmountsUnderWay_;
            });
        });
    };
    // The queue exists only after a first didMount. A drive that never got that far is stopped
    // from the global queue instead.
    if (queue_) {
        QV_LOG_INFO(kLogContextVFS, "Using regular queue for unmounting operation.");
        QV_LOG_INFO(kLogContextVFS, "Will async to vfs-queue for unmount.");
        queue_->async(work);
        return;
    }
    QV_LOG_WARN(kLogContextVFS, "Using global queue for unmounting operation.");
    QV_LOG_INFO(kLogContextVFS, "Will async to vfs-queue for unmount.");
    globalQueue().async(work);
}

// The count falls in a block on the main queue, so this wait has to keep serving that queue;
// simply blocking the main thread would hold up the very block it waits for. Two unmounts under
// way need two decrements before it succeeds.
bool VFS::waitUntilStopped(double seconds)
{
    assertMain();
    return mainQueue().serveUntil([this] { return unmountsUnderWay_ == 0; }, seconds);
}

void VFS::didUnmount()
{
    QV_LOG_INFO(kLogContextVFS, "VFS didUnmount");
    mounted_ = false;
    if (auto finder = ServiceRegistry::shared().finder(); finder && !mountPath_.empty())
        finder->driveUnmounted(mountPath_);
    std::weak_ptr<VFS> weak = weak_from_this();
    // The rest runs half a second later on the main queue. A mount folder that is already gone
    // (ENOENT) counts as removed; another failure is logged and does not stop what follows.
    mainQueue().after(0.5, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // Only an empty folder is ever removed: never anything the user may have put there.
        if (!self->mountPath_.empty() && rmdir(self->mountPath_.c_str()) != 0 && errno != ENOENT)
            QV_LOG_ERROR(kLogContextVFS, "Error removing mount dir: {}", std::strerror(errno));
        auto& environment = self->environment_;
        // During a logout or a reindex the application goes on, so the completed notification is
        // posted and nothing is terminated. Otherwise terminate is called and that notification is
        // not posted. A callback that is not set counts as "no".
        bool keepRunning = (environment.isLogoutInProcess && environment.isLogoutInProcess()) ||
                           (environment.reindexInProgress && environment.reindexInProgress());
        if (keepRunning) {
            NotificationCenter::defaultCenter().post(kVFSUnmountCompletedNotification);
            return;
        }
        if (environment.terminate)
            environment.terminate();
    });
}

// Keyed by address, so several requests for one store before the flush become one save. Only the
// first request posts a block; the later ones join it.
uint64_t VFS::saveSoon(const std::shared_ptr<DAOTenant>& dao)
{
    assertMain();
    // Nothing to save: the number returned is that of a flush already started, so a waiter does
    // not wait for a new one.
    if (!dao)
        return flushesStarted_;
    pendingSaves_[dao.get()] = dao;
    savesPending_.store(true);
    std::weak_ptr<VFS> weak = weak_from_this();
    // weak_from_this is empty when no shared_ptr owns the object, so a posted block could never
    // find it again.
    if (weak.expired()) {
        flushSaves();  // nobody to post for: a drive that is not shared saves at once
        return flushesStarted_;
    }
    if (!flushPosted_) {
        flushPosted_ = true;
        mainQueue().async([weak] {
            if (auto drive = weak.lock())
                drive->flushSaves();
        });
    }
    // The posted flush will take the next number. With flushesStarted_ at 4, two requests in a row
    // both return 5; flushSaves then raises the count to 5, and waitForFlush(5) succeeds once its
    // saves are made.
    return flushesStarted_ + 1;
}

// The condition is checked before sleeping, so a flush already made returns true at once. Not for
// the main thread while the flush is still posted: the flush needs that thread, and the wait would
// only run into its timeout.
bool VFS::waitForFlush(uint64_t flush, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(flushedMutex_);
    return flushed_.wait_for(lock, timeout, [&] { return flushesMade_ >= flush; });
}

void VFS::flushSaves()
{
    assertMain();
    // The list is taken and the flags are reset before any save runs, so a change asked for during
    // a save goes into a new flush instead of being lost. The clear is needed because a moved-from
    // map has no guaranteed content.
    auto pending = std::move(pendingSaves_);
    pendingSaves_.clear();
    savesPending_.store(false);
    flushPosted_ = false;
    const uint64_t flush = ++flushesStarted_;
    // Stores are held weakly; one that has been released since its request is skipped.
    for (const auto& [key, weak] : pending)
        if (auto dao = weak.lock())
            dao->save();
    {
        std::lock_guard lock(flushedMutex_);
        // The maximum keeps the count from falling if a flush with a higher number has already
        // finished, for example one started from within a save.
        flushesMade_ = std::max(flushesMade_, flush);
    }
    flushed_.notify_all();
}

// The order matters: waiting saves are made first, the command queue has its final pass before it
// is torn down, and the drive is unmounted last. unmount returns before the drive has stopped;
// waitUntilStopped covers the rest.
void VFS::tearDown()
{
    flushSaves();
    // Called for its effect: it makes the dispatch service if needed and connects it to the
    // command queue before the final pass.
    dispatchService();
    commandQueue().finalPass();
    commandQueue().tearDown();
    // Only the present index is dropped; the next pathHelper() call builds a new one.
    pathHelper_.reset();
    unmount();
}

// Looks only at getExeCommands, not at vfsCommands or the commands being executed. Like the other
// questions below, it reads commandQueue_ directly, so that asking does not make a queue.
bool VFS::hasQueuedCommands()
{
    return commandQueue_ && !commandQueue_->getExeCommands().empty();
}

std::vector<UnsentUpload> VFS::uploadsNotStarted()
{
    assertMain();
    return commandQueue_ ? commandQueue_->uploadsNotStarted() : std::vector<UnsentUpload>{};
}

// Goes through every tenant of the general store and skips those whose own store cannot be had.
// Without a general store it does nothing.
void VFS::sanitizeDatabase()
{
    auto general = environment_.generalDao ? environment_.generalDao() : nullptr;
    if (!general)
        return;
    for (const auto& tenant : general->tenant().findAll()) {
        auto dao = environment_.tenantDao ? environment_.tenantDao(tenant->entityID()) : nullptr;
        if (!dao)
            continue;
        dao->file().removeFuseHiddenFiles();
        dao->file().removeWordTempFiles();
        // Before the drive shows them: a record without content would refuse its name.
        LeftoverFileRepair::repairTenant(*dao, downloadDirectory());
    }
}

bool VFS::openFile(const std::string& path)
{
    return cloudView().openFileHandler().openFile(path);
}

// Returns a copy taken under the lock, so the caller's drive stays alive even if an unmount drops
// fuse_ meanwhile.
std::shared_ptr<UserFileSystem> VFS::fuse() const
{
    std::lock_guard lock(fuseMutex_);
    return fuse_;
}

bool VFS::invalidatePath(const std::string& path)
{
    // fuse_ is set before the mount has succeeded, so mounted_ is checked too. False means that
    // nothing was passed on.
    auto drive = fuse();
    if (!drive || !mounted_)
        return false;
    drive->invalidatePath(path);
    return true;
}

void VFS::resetIndexForPrefix(const std::string& prefix)
{
    if (!prefix.empty())
        pathHelper().resetIndexForPrefix(prefix);
}

// The setting changes before the index is reset, so whatever is listed again after the reset is
// already built with the new value.
void VFS::setCloudViewEnabled(bool enabled)
{
    cloudView().setEnabled(enabled);
    // What every folder lists changes: the drive and the desktop look again.
    resetPathIndex();
    auto& registry = ServiceRegistry::shared();
    if (auto workspace = registry.workspace()) {
        workspace->refreshRootPath();
        for (const auto& [tenantID, manager] : registry.tenants())
            workspace->refreshTenantPath(tenantID);
    }
}

bool VFS::hasPendingChangesForTenant(const std::string& tenantID)
{
    assertMain();
    if (!commandQueue_)
        return false;
    for (const auto* list : {&commandQueue_->vfsCommands(), &commandQueue_->getExeCommands(), &commandQueue_->executingCommands()})
        for (const auto& command : *list)
            if (command && command->tenantID() == tenantID)
                return true;
    return false;
}

// A file has pending changes if a command in one of the three lists concerns it or if its path has
// a pending write record.
bool VFS::hasPendingChangesForFile(const DBFile& file)
{
    assertMain();
    if (commandQueue_) {
        const auto mid = file.objectID();
        const auto entityID = file.entityID();
        for (const auto* list : {&commandQueue_->vfsCommands(), &commandQueue_->getExeCommands(), &commandQueue_->executingCommands()})
            for (const auto& command : *list) {
                if (!command || command->tenantID() != file.tenantID())
                    continue;
                // An object ID on the command decides alone; the entity ID is compared only when
                // there is none. A command with another object ID therefore does not match, even
                // if the entity IDs are equal.
                if (command->entityMID() ? *command->entityMID() == mid : command->entityID() == entityID)
                    return true;
            }
    }
    auto fileSystem = fileSystem_;
    if (!fileSystem)
        return false;
    auto& writes = fileSystem->foldersAndDocuments().pendingWritesIndex();
    // The record is a pointer into the index, so the lock is held until it has been compared with
    // null.
    std::lock_guard lock(writes.mutex());
    return writes.recordForPath(file.relativePath()) != nullptr;
}

std::shared_ptr<DBFile> VFS::fileOfUploadInExecution(const DBDocument& document)
{
    assertMain();
    if (!commandQueue_)
        return nullptr;
    auto command = commandQueue_->uploadCommandFor(document);
    if (!command)
        return nullptr;
    auto manager = TenantManager::forTenant(command->tenantID());
    auto dao = manager ? manager->dao() : nullptr;
    return dao ? dao->file().objectWithID(command->entityMID()) : nullptr;
}

// Adds an upload only if none for the same object ID is waiting or executing, so repeated requests
// lead to one command. Without a command queue the request is dropped, since commandQueue_ is read
// directly.
void VFS::uploadFile(const std::shared_ptr<DBFile>& file)
{
    assertMain();
    if (!file || !commandQueue_)
        return;
    const auto mid = file->objectID();
    for (const auto* list : {&commandQueue_->vfsCommands(), &commandQueue_->getExeCommands(), &commandQueue_->executingCommands()})
        for (const auto& command : *list)
            if (dynamic_cast<const VCFileUpload*>(command.get()) && command->entityMID() && *command->entityMID() == mid)
                return;
    commandQueue_->addCommand(std::make_shared<VCFileUpload>(file->tenantID(), file));
}

// Narrower than hasPendingChangesForFile: only vfsCommands is searched, and only releases and
// uploads count there. A pending write record counts in both.
bool VFS::hasUnanalysedChangeOfFile(const DBFile& file)
{
    assertMain();
    if (commandQueue_) {
        const auto mid = file.objectID();
        for (const auto& command : commandQueue_->vfsCommands()) {
            // A rename or a move leaves the bytes as the service has them.
            const bool changesContent = dynamic_cast<const VCReleaseFile*>(command.get()) ||
                                        dynamic_cast<const VCFileUpload*>(command.get());
            // A null command fails both casts, so changesContent is false and the command is not
            // dereferenced here.
            if (changesContent && command->tenantID() == file.tenantID() &&
                (command->entityMID() ? *command->entityMID() == mid : command->entityID() == file.entityID()))
                return true;
        }
    }
    auto fileSystem = fileSystem_;
    if (!fileSystem)
        return false;
    auto& writes = fileSystem->foldersAndDocuments().pendingWritesIndex();
    std::lock_guard lock(writes.mutex());
    return writes.recordForPath(file.relativePath()) != nullptr;
}

bool VFS::contentChangeWaits(const DBFile& file)
{
    if (contentChanges_->waits(file.tenantID(), file.objectID(), file.entityID()))
        return true;
    // Unlike the main-thread questions above, this one copies fileSystem_ under fuseMutex_,
    // because other threads may ask while a mount or an unmount replaces it. That lock is released
    // before the one on the writes is taken, so the two are not held together.
    std::shared_ptr<QuorviaFS> fileSystem;
    {
        std::lock_guard lock(fuseMutex_);
        fileSystem = fileSystem_;
    }
    if (!fileSystem)
        return false;
    auto& writes = fileSystem->foldersAndDocuments().pendingWritesIndex();
    std::lock_guard lock(writes.mutex());
    return writes.recordForPath(file.relativePath()) != nullptr;
}

bool VFS::contentChangeWaitsIn(const std::string& contentName) { return contentChanges_->waitsIn(contentName); }

bool VFS::hasRenameWaitingOfFile(const DBFile& file)
{
    // The last argument is the only difference in the tracker call from
    // hasNameOrPlaceChangeWaiting, which passes false.
    return nameChanges_->waiting(file.tenantID(), file.objectID(), true);
}

void VFS::whenRenameOfFileEnds(const DBFile& file, std::function<void()> then)
{
    assertMain();
    nameChanges_->whenRenameEnds(file.tenantID(), file.objectID(), std::move(then));
}

bool VFS::hasNameOrPlaceChangeWaiting(const std::string& tenantID, const ObjectID& node)
{
    return nameChanges_->waiting(tenantID, node, false);
}

void VFS::renameSent(const std::string& tenantID, const ObjectID& node)
{
    nameChanges_->renameSent(tenantID, node);
}

void VFS::renameSentEnded(const std::string& tenantID, const ObjectID& node)
{
    nameChanges_->renameSentEnded(tenantID, node);
}

void VFS::noteNameSentOver(const std::string& tenantID, const std::string& documentID, const NameSentOver& sent)
{
    nameChanges_->noteNameSentOver(tenantID, documentID, sent);
}

std::optional<NameSentOver> VFS::nameSentOver(const std::string& tenantID, const std::string& documentID,
                                              std::int64_t version)
{
    return nameChanges_->nameSentOver(tenantID, documentID, version);
}

bool VFS::hasDeleteRequestForDocument(const std::string& documentID)
{
    assertMain();
    if (dispatchService_ && dispatchService_->containsRequestForDocumentID(documentID))
        return true;
    // The dispatch hands a delete to the queue within a moment, where it can wait much longer
    // (for the first timeline batch, for the network): still unsent, it counts the same.
    if (!commandQueue_)
        return false;
    auto deletes = [&documentID](const VFSCommandList& commands) {
        for (const auto& command : commands)
            if (auto* remove = dynamic_cast<const VCFileDelete*>(command.get()); remove && remove->documentID() == documentID)
                return true;
        return false;
    };
    // Commands already being executed are left out, so a delete stops counting here once it has
    // moved on to that list.
    return deletes(commandQueue_->vfsCommands()) || deletes(commandQueue_->getExeCommands());
}

bool VFS::hasDeleteRequestForEntity(const std::string& entityID)
{
    return dispatchService_ && dispatchService_->containsRequestWithEntityID(entityID);
}

void VFS::resetIndexForPath(const std::string& path)
{
    pathHelper().resetIndexForPath(path);
}

void VFS::resetPathIndex()
{
    pathHelper().resetIndex();
}

// The hooks are set again on every call, so an index made before the mount or after tearDown gets
// those of the current file system. Between the two assignments in mount, fuse() may still be
// null; the hooks then clear only the drive's own caches.
DBPathHelper& VFS::pathHelper()
{
    if (!pathHelper_)
        pathHelper_ = std::make_unique<DBPathHelper>(environment_);
    if (fileSystem_)
        pathHelper_->setCacheHooks(cacheHooksFor(fileSystem_, fuse()));
    return *pathHelper_;
}

void VFS::didFinishProviderWithIdentifier(const std::string& identifier)
{
    commandQueue().didFinishProviderWithIdentifier(identifier);
}

// Both trackers are handed over as soon as the queue is made, so the queue and the questions asked
// of VFS work on the same records.
VFSCommandQueue& VFS::commandQueue()
{
    if (!commandQueue_) {
        commandQueue_ = std::make_unique<VFSCommandQueue>();
        commandQueue_->setNameChanges(nameChanges_);
        commandQueue_->setContentChanges(contentChanges_);
    }
    return *commandQueue_;
}

// The service is built on the command queue, and the queue gets a plain pointer back.
// commandQueue() does not call this method, so making one from the other cannot loop.
VFSDeleteDispatchService& VFS::dispatchService()
{
    if (!dispatchService_) {
        dispatchService_ = std::make_unique<VFSDeleteDispatchService>(commandQueue());
        commandQueue().setDispatchService(dispatchService_.get());
    }
    return *dispatchService_;
}

// A callback in the environment takes precedence; the cloud view's own setting is read only when
// none is set.
bool VFS::cloudViewEnabled() const
{
    if (environment_.cloudViewEnabled)
        return environment_.cloudViewEnabled();
    return cloudView().enabled();
}

CloudView& VFS::cloudView() const
{
    // The lock covers the construction too, so two threads cannot make two views. std::mutex is
    // not recursive: the CloudView constructor must not call cloudView().
    std::lock_guard lock(cloudViewMutex_);
    if (!cloudView_)
        cloudView_ = std::make_unique<CloudView>(const_cast<VFS&>(*this));
    return *cloudView_;
}

std::filesystem::path VFS::downloadDirectory() const
{
    auto downloads = ServiceRegistry::shared().context()->downloadDirectoryURL();
    return downloads ? *downloads : std::filesystem::path();
}

bool VFS::tenantSynced(const std::string& tenantID)
{
    auto general = environment_.generalDao ? environment_.generalDao() : nullptr;
    if (!general)
        return false;
    auto tenant = general->tenant().findByID(tenantID);
    return tenant && tenant->syncStatus() == DesiredSyncStatusSynced;
}

bool VFS::isVisible(const DBNode& node)
{
    return node.visible();
}

// A registered service that is not a TenantManager, or one without a conflict manager, counts as
// having no conflicts.
bool VFS::hasConflicts() const
{
    for (const auto& [tenantID, service] : ServiceRegistry::shared().tenants()) {
        auto manager = std::dynamic_pointer_cast<TenantManager>(service);
        auto conflicts = manager ? manager->conflictManager() : nullptr;
        if (conflicts && conflicts->hasConflicts())
            return true;
    }
    return false;
}

void VFS::resetConflictFusePaths()
{
    for (const auto& [tenantID, service] : ServiceRegistry::shared().tenants())
        if (auto manager = std::dynamic_pointer_cast<TenantManager>(service))
            if (auto conflicts = manager->conflictManager())
                conflicts->resetFusePaths();
}

// Works from kept children when it can and from the container's records otherwise. Pending
// deletions are not part of what is kept but are asked anew on each call: with a, b and c kept and
// a delete waiting for b, the result is a and c, and b shows again if that request goes away.
std::vector<std::string> VFS::visibleChildNames(const DBIFolder& container)
{
    // Outside the cloud view a child's visibility also rests on the account's record, in
    // another store: those listings are worked out afresh.
    const bool keep = cloudViewEnabled();
    if (const auto* kept = keep ? listingCache_->find(container) : nullptr) {
        std::vector<std::string> names;
        names.reserve(kept->size());
        bool whole = true;
        for (const auto& child : *kept) {
            if (dispatchService().containsRequestWithEntityID(child.entityID))
                continue;
            auto node = child.node.lock();
            if (!node) {
                whole = false;  // its record left the context's memory: the children are read again
                break;
            }
            if (commandQueue().containsPureDeleteCommandForNode(*node))
                continue;
            names.push_back(child.filename);
        }
        if (whole)
            return names;
        // The names gathered so far are incomplete, so they are thrown away. The whole cache is
        // cleared, not just this container's entry, and the code below reads the children again.
        listingCache_->clear();
    }
    // Taken before the children are read, so the stored listing carries the state the reading
    // began with. Taken afterwards, it could mark a listing as current although a change came in
    // during the loop.
    const auto epoch = ListingCache::epoch();
    std::vector<ListingCache::Child> children;
    std::vector<std::string> names;
    for (const auto& child : container.children()) {
        if (!child || child->markedForDeletion() || !isVisible(*child))
            continue;
        // Added before the check for pending deletions, so the kept list also holds children that
        // are hidden only for now.
        children.push_back(ListingCache::Child{child->entityID(), child->filename(), child});
        if (dispatchService().containsRequestWithEntityID(child->entityID()) ||
            commandQueue().containsPureDeleteCommandForNode(*child))
            continue;
        names.push_back(child->filename());
    }
    if (keep)
        listingCache_->store(container, std::move(children), epoch);
    return names;
}

}  // namespace quorvia
