#pragma once

#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/VFS/DriveEnvironment.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvia {

class CloudView;
class DBIFolder;
class DBNode;
class DBPathHelper;
class QuorviaFS;
class SerialQueue;
class DAOTenant;
class ListingCache;
class UserFileSystem;
class VFSCommandQueue;
class VFSContentChanges;
class VFSNameChanges;
class VFSDeleteDispatchService;

// The drive service: mounts the mirror as a drive, runs what follows a mount and an unmount,
// and owns the drive-wide objects the path handlers reach: "VFS-Queue", the path index, the
// command queue and the delete dispatch. Main thread, except `mounted` and the getters the
// drive's thread uses inside its main-thread hops.
class VFS : public VFSService, public std::enable_shared_from_this<VFS> {
public:
    explicit VFS(DriveEnvironment environment = DriveEnvironment::fromRegistry());
    ~VFS() override;

    // VFSService
    void setup() override;
    void tearDown() override;
    void unmount() override;
    bool waitUntilStopped(double seconds) override;
    bool mounted() const override { return mounted_.load(); }
    void sanitizeDatabase() override;
    bool openFile(const std::string& path) override;
    void resetPathIndex() override;
    // Some tenant has a conflict copy to show.
    bool hasConflicts() const override;
    // Files moved or were renamed: every tenant's conflict copies follow them.
    void resetConflictFusePaths();
    std::shared_ptr<SerialQueue> queue() override { return queue_; }
    void resetIndexForPrefix(const std::string& prefix) override;
    void resetIndexForPath(const std::string& path) override;
    bool invalidatePath(const std::string& path) override;
    void didFinishProviderWithIdentifier(const std::string& identifier) override;
    bool hasPendingChangesForTenant(const std::string& tenantID) override;
    bool hasPendingChangesForFile(const DBFile& file) override;
    std::shared_ptr<DBFile> fileOfUploadInExecution(const DBDocument& document) override;
    void uploadFile(const std::shared_ptr<DBFile>& file) override;
    bool hasUnanalysedChangeOfFile(const DBFile& file) override;
    bool contentChangeWaits(const DBFile& file) override;
    bool contentChangeWaitsIn(const std::string& contentName) override;
    bool hasRenameWaitingOfFile(const DBFile& file) override;
    void whenRenameOfFileEnds(const DBFile& file, std::function<void()> then) override;
    bool hasNameOrPlaceChangeWaiting(const std::string& tenantID, const ObjectID& node) override;
    void renameSent(const std::string& tenantID, const ObjectID& node) override;
    void renameSentEnded(const std::string& tenantID, const ObjectID& node) override;
    void noteNameSentOver(const std::string& tenantID, const std::string& documentID, const NameSentOver& sent) override;
    std::optional<NameSentOver> nameSentOver(const std::string& tenantID, const std::string& documentID,
                                             std::int64_t version) override;
    bool hasDeleteRequestForDocument(const std::string& documentID) override;
    bool hasDeleteRequestForEntity(const std::string& entityID) override;

    void mount(const std::string& mountPath) override;
    bool hasQueuedCommands() override;
    std::vector<UnsentUpload> uploadsNotStarted() override;
    const std::string& mountPath() const { return mountPath_; }

    DriveEnvironment& environment() { return environment_; }
    DBPathHelper& pathHelper();
    VFSCommandQueue& commandQueue();
    VFSDeleteDispatchService& dispatchService();
    std::shared_ptr<UserFileSystem> fuse() const;
    std::shared_ptr<QuorviaFS> fileSystem() const { return fileSystem_; }

    bool cloudViewEnabled() const override;
    void setCloudViewEnabled(bool enabled) override;
    // Made on first use and kept for the life of the drive service.
    CloudView& cloudView() const;
    std::filesystem::path downloadDirectory() const;
    bool tenantSynced(const std::string& tenantID);
    bool isVisible(const DBNode& node);
    // The names a container shows: visible children without a pending deletion.
    std::vector<std::string> visibleChildNames(const DBIFolder& container);

    // A drive change's save, made on the main thread right after the hop that asked for it,
    // so that the drive's thread does not wait for it; changes asked for meanwhile go in the
    // same save. Main thread. Returns the number of the flush that makes it, for `waitForFlush`.
    uint64_t saveSoon(const std::shared_ptr<DAOTenant>& dao);
    // Makes the saves asked for now.
    void flushSaves();
    // Whether the flush numbered `flush` has been made, waiting up to `timeout` for it; any
    // thread. Lets the drive's thread wait for a save without a hop of its own.
    bool waitForFlush(uint64_t flush, std::chrono::milliseconds timeout);
    // Whether saves wait for a flush; any thread.
    bool hasPendingSaves() const { return savesPending_.load(); }

private:
    void didMount(const std::string& mountPath);
    void didUnmount();
    void postOnMain(const char* name);

    DriveEnvironment environment_;
    std::atomic<bool> mounted_{false};
    int unmountsUnderWay_ = 0;  // main thread: from an unmount's start to the drop of its stopped drive
    std::string mountPath_;
    std::shared_ptr<SerialQueue> queue_;
    // Guards fuse_, which invalidations read off the main thread, and the setting of fileSystem_,
    // which the content keeper reads off it.
    mutable std::mutex fuseMutex_;
    std::shared_ptr<UserFileSystem> fuse_;
    std::shared_ptr<QuorviaFS> fileSystem_;
    std::unique_ptr<DBPathHelper> pathHelper_;
    std::unique_ptr<VFSCommandQueue> commandQueue_;
    // Made with the drive, so that other threads can ask it before the queue is there.
    std::shared_ptr<VFSNameChanges> nameChanges_;
    std::shared_ptr<VFSContentChanges> contentChanges_;
    std::unique_ptr<VFSDeleteDispatchService> dispatchService_;
    mutable std::mutex cloudViewMutex_;  // guards the making of cloudView_
    mutable std::unique_ptr<CloudView> cloudView_;
    std::map<const DAOTenant*, std::weak_ptr<DAOTenant>> pendingSaves_;  // main thread
    bool flushPosted_ = false;                                           // main thread
    uint64_t flushesStarted_ = 0;                                        // main thread
    std::mutex flushedMutex_;                                            // guards flushesMade_
    std::condition_variable flushed_;
    uint64_t flushesMade_ = 0;
    std::atomic<bool> savesPending_{false};                              // set and cleared on main
    std::unique_ptr<ListingCache> listingCache_;                           // main thread
};

}  // namespace quorvia
