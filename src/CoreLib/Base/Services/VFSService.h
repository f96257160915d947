#pragma once

#include "Platform/ObjectID.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DBDocument;
class DBFile;
class SerialQueue;

// A new version carries a name; when another version slipped in between the upload's question
// and its commit, a rename made there was undone by that name.
struct NameSentOver {
    std::int64_t checkedVersion = 0;   // the version the upload was let go on
    std::int64_t answeredVersion = 0;  // the upload's own version
    std::string name;                  // the name it carried
};

// A save on the drive that waits in the command queue and has no upload yet: the file, and why
// it waits, in words.
struct UnsentUpload {
    std::string tenantID;
    ObjectID fileMID;
    std::string reason;
};

// What the application core needs of the drive service `VFS`.
class VFSService {
public:
    virtual ~VFSService() = default;
    // Registers for the mount-path notification and mounts there; once at launch.
    virtual void setup() = 0;
    // Stops the command queue (pending commands stay saved) and starts the forced unmount.
    virtual void tearDown() = 0;
    virtual void unmount() = 0;
    // Serves the main queue until every unmount asked for has stopped its drive (none of the
    // drive's threads runs any more), at most `seconds`; whether they have. Main thread.
    virtual bool waitUntilStopped(double /*seconds*/) { return true; }
    // Mounts the drive at the path (again after a tear-down); the end is announced with
    // kVFSMountCompletedNotification.
    virtual void mount(const std::string& /*mountPath*/) {}
    // Whether the command queue holds drive changes waiting to run. Main thread.
    virtual bool hasQueuedCommands() { return false; }
    virtual bool mounted() const = 0;
    // Removes temporary records of every tenant; at launch when tenants are stored.
    virtual void sanitizeDatabase() = 0;
    // A placeholder opened from the desktop: starts its download; false when the path is not ours.
    virtual bool openFile(const std::string& path) = 0;
    // Forgets every cached path of the path index.
    virtual void resetPathIndex() = 0;
    virtual bool hasConflicts() const = 0;
    // Whether every document is listed, with placeholders for those without local content.
    virtual bool cloudViewEnabled() const { return false; }
    // Switches the cloud view (`-[CloudView setEnabled:]`); main thread.
    virtual void setCloudViewEnabled(bool /*enabled*/) {}
    // "VFS-Queue": the application's own file operations on the mounted drive run there. None
    // before the first mount.
    virtual std::shared_ptr<SerialQueue> queue() { return nullptr; }
    // Forgets the cached paths below a mount-relative prefix; an empty prefix does nothing.
    virtual void resetIndexForPrefix(const std::string&) {}
    // Forgets the cached entry of one mount-relative path.
    virtual void resetIndexForPath(const std::string&) {}
    // Makes the kernel forget what it cached of a mount-relative path ("/" for the root); off
    // the main thread. False when nothing is mounted or the request failed.
    virtual bool invalidatePath(const std::string&) { return false; }
    // A data-provider operation ended (success or final failure): the drive's command queue
    // drops the executing command that issued it. Main thread; an unknown identifier does nothing.
    virtual void didFinishProviderWithIdentifier(const std::string& /*identifier*/) {}
    // Changes made on the drive that the server has not taken yet: a command in any stage for
    // the tenant, or for the file record, or a write of the file not yet released. Main thread.
    virtual bool hasPendingChangesForTenant(const std::string& /*tenantID*/) { return false; }
    virtual bool hasPendingChangesForFile(const DBFile&) { return false; }
    // The file record whose upload of the document waits in the command queue's execution stage
    // or runs; none when there is no such upload. Main thread.
    virtual std::shared_ptr<DBFile> fileOfUploadInExecution(const DBDocument&) { return nullptr; }
    // A change of the file record's content the command queue has not analysed yet: a raw
    // release or upload, or a write not yet released. Main thread.
    virtual bool hasUnanalysedChangeOfFile(const DBFile&) { return false; }
    // Either of the two above for the file record: a change of its content the command queue
    // has not analysed yet (or a write not yet released), or an upload of it waiting in the
    // execution stage or running. Any thread.
    virtual bool contentChangeWaits(const DBFile&) { return false; }
    // The same for any file whose content lives in the downloads folder's entry `contentName`
    // (its document's identifier, or its own while it has no document), writes not yet released
    // aside. Any thread.
    virtual bool contentChangeWaitsIn(const std::string& /*contentName*/) { return false; }
    // A rename of the file record the person made on the drive waits in the command queue or
    // runs, also one a kill cut off that the queue has not taken back yet. Any thread.
    virtual bool hasRenameWaitingOfFile(const DBFile&) { return false; }
    // Runs `then` on the main thread once no such rename of the file record waits or runs: at
    // once when none does. Main thread.
    virtual void whenRenameOfFileEnds(const DBFile&, std::function<void()> then) { then(); }
    // A rename or move of the file or folder record the person made on the drive waits or runs,
    // also one a kill cut off that the queue has not taken back yet. Any thread.
    virtual bool hasNameOrPlaceChangeWaiting(const std::string& /*tenantID*/, const ObjectID& /*node*/) { return false; }
    // A rename the client sends of its own (not the person's on the drive) is on its way: it
    // counts as a waiting rename of the record until it ends. Any thread.
    virtual void renameSent(const std::string& /*tenantID*/, const ObjectID& /*node*/) {}
    virtual void renameSentEnded(const std::string& /*tenantID*/, const ObjectID& /*node*/) {}
    // Kept for the timeline, which puts a rename an upload undid back. Any thread.
    virtual void noteNameSentOver(const std::string& /*tenantID*/, const std::string& /*documentID*/, const NameSentOver&) {}
    // The tenant's note on the document whose upload came after `version` and was let go before it.
    virtual std::optional<NameSentOver> nameSentOver(const std::string& /*tenantID*/, const std::string& /*documentID*/,
                                                     std::int64_t /*version*/)
    {
        return std::nullopt;
    }
    // The user's delete of the document, or of the node with this identifier, waits in the
    // delete dispatch. Main thread.
    virtual bool hasDeleteRequestForDocument(const std::string& /*documentID*/) { return false; }
    virtual bool hasDeleteRequestForEntity(const std::string& /*entityID*/) { return false; }
    // Queues an upload of the file's content unless one of it waits already. Main thread.
    virtual void uploadFile(const std::shared_ptr<DBFile>& /*file*/) {}
    // The saves that wait unsent (UnsentUpload), one per file, oldest first. Main thread.
    virtual std::vector<UnsentUpload> uploadsNotStarted() { return {}; }
};

}  // namespace quorvia
