#pragma once

#include "CoreLib/Base/DrivePath.h"
#include "CoreLib/Persistence/SavesInProgress.h"
#include "CoreLib/VFS/PathHandlers/PHNode.h"
#include "CoreLib/VFS/PathHandlers/Util/PendingWritesIndex.h"
#include "Platform/ConcurrentDictionary.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/types.h>
#include <string>
#include <string_view>

namespace quorvia {

class DBFile;
class DBFolder;
class DBIFolder;

// Folders and files below a collection: listings, attributes, and the contents of files read
// and written straight on their local data files in the content cache.
class PHFoldersAndDocuments : public PHNode {
public:
    // Handed to the reader of a placeholder; its note is behind it, no file.
    static constexpr UserFileSystemHandle kPlaceholderHandle = 9999;
    // What every placeholder holds: a short note whose first line names the placeholder's type
    // (the desktop knows it by that line as well as by its name), so that any reader, and a copy
    // out of the drive, gets a small readable file and nothing is fetched for a read.
    static constexpr std::string_view kPlaceholderNote =
        "QUORVIA PLACEHOLDER\n"
        "This file stands for a document of the Quorvia drive whose content is not on this computer.\n"
        "To open the document, double-click this file in the file manager or run: quorvia --open PATH\n"
        "The client downloads it and opens it under its own name, without \".quorvia\".\n";

    using PHNode::PHNode;
    ~PHFoldersAndDocuments() override;

    bool shouldHandlePath(const std::string& path) override;
    bool shouldHandleContentForPath(const std::string& path) override;

    bool createFileAtPath(const UserFileSystemCall& call, const std::string& path, const FileAttributes& attributes,
                          int flags,
                          UserFileSystemHandle* userData, Error* error) override;
    bool openFileAtPath(const UserFileSystemCall& call, const std::string& path, int mode,
                        UserFileSystemHandle* userData, Error* error);
    int64_t readFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle userData,
                           char* buffer, uint64_t size,
                           int64_t offset, Error* error);
    int64_t writeFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle userData,
                            const char* buffer, uint64_t size,
                            int64_t offset, Error* error);
    // The writer's close: what was written becomes a command and the file's record is saved
    // before close returns, so that a crash after it loses neither.
    bool flushFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle userData,
                         Error* error);
    void releaseFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle userData);
    bool synchronizeFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle userData,
                               bool dataOnly, Error* error);

    // A file removed or renamed over while open: served by its handle alone until its release;
    // nothing of it reaches the mirror or the service.
    std::optional<FileAttributes> attributesOfOpenFile(const UserFileSystemCall& call, UserFileSystemHandle userData,
                                                       Error* error);
    bool setAttributesOfOpenFile(const UserFileSystemCall& call, const FileAttributes& attributes,
                                 UserFileSystemHandle userData, Error* error);

    // A write to the file failed (a full disk, an I/O error): what it holds is not what its
    // writer meant, so its release uploads nothing until a later write or truncation succeeds.
    bool hasFailedWrite(const std::string& path);

    std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const UserFileSystemCall& call,
                                                                      const std::string& path, Error* error) override;

    // Folder creation, renames and removals (their own source file).
    bool createDirectoryAtPath(const UserFileSystemCall& call, const std::string& path,
                               const FileAttributes& attributes, Error* error) override;
    bool renameItemAtPath(const UserFileSystemCall& call, const std::string& source, const std::string& destination,
                          Error* error) override;
    bool removeDirectoryAtPath(const UserFileSystemCall& call, const std::string& path, Error* error) override;
    bool removeItemAtPath(const UserFileSystemCall& call, const std::string& path, Error* error) override;
    std::optional<FileAttributes> attributesOfItemAtPath(const UserFileSystemCall& call, const std::string& path,
                                                         const UserFileSystemHandle* userData,
                                                         Error* error) override;
    bool setAttributes(const UserFileSystemCall& call, const FileAttributes& attributes, const std::string& path,
                       const UserFileSystemHandle* userData,
                       Error* error) override;

    // Extended attributes: the computed ones, and those that clients set (kept in memory only).
    std::optional<std::vector<std::string>> extendedAttributesOfItemAtPath(const UserFileSystemCall& call,
                                                                           const std::string& path,
                                                                           Error* error) override;
    std::optional<std::string> valueOfExtendedAttribute(const UserFileSystemCall& call, const std::string& name,
                                                        const std::string& path,
                                                        int64_t position, Error* error) override;
    bool setExtendedAttribute(const UserFileSystemCall& call, const std::string& name, const std::string& path,
                              const std::string& value,
                              int64_t position, int options, Error* error) override;
    bool removeExtendedAttribute(const UserFileSystemCall& call, const std::string& name, const std::string& path,
                                 Error* error) override;
    // An item moved to another folder takes the attributes its clients set along; the
    // destination ends with none when the source had none.
    void moveExtendedAttributes(const std::string& source, const std::string& destination);
    // The path index reset the path: what clients set there is dropped.
    void forgetExtendedAttributes(const std::string& path);

    // The attribute cache, cleared by the path index. Each answers the paths it held, which
    // the kernel may hold as well.
    std::vector<std::string> clearAttributeCache();
    void forgetPath(const std::string& path);

    PendingWritesIndex& pendingWritesIndex() { return pendingWritesIndex_; }

private:
    // What a handle stands for. Handles are our own numbers, never descriptors, so that an
    // echo or placeholder handle can never reach a system call on a real descriptor.
    struct OpenFile {
        enum class Kind { Descriptor, Echo, Conflict };
        Kind kind;
        int descriptor = -1;
        // A close took note of the file; only what is written after it is still to be taken.
        bool committed = false;
        // The create made the file's record and posted its save, made by this flush of the
        // drive's saves (0: none). The first close returns only once it is made.
        uint64_t recordFlush = 0;
        std::filesystem::path contentFolder{};  // that record's, while it has no document
        // The file this handle has changed since its last close: a save in progress.
        std::optional<SavesInProgress::FileIdentity> saving{};
        // Set through the handle once the file has no name: the permissions it then shows.
        std::optional<mode_t> permissions{};
    };
    // Before the handle's first change since its last close; at the close the save ends.
    void beginSave(UserFileSystemHandle handle);
    static void endSave(OpenFile& file);
    UserFileSystemHandle addHandle(OpenFile file);
    // A copy of what the handle stands for; nothing once released.
    std::optional<OpenFile> openFile(UserFileSystemHandle handle) const;
    // The descriptor of a handle of a real file (also a conflict copy's, when asked); -1 for none.
    int descriptorFor(UserFileSystemHandle handle, bool conflictsToo = false) const;
    FileAttributes fileAttributes(const DBFile& file, const std::filesystem::path& dataFile) const;
    // What a close or release takes from a descriptor: the writes since the last one become a
    // command, a new empty file is sent once (at the last release only), and the drive's pending
    // saves are made. True when a command was made.
    bool commitWrites(const std::string& path, UserFileSystemHandle userData, int64_t size, bool committedBefore,
                      bool lastRelease, uint64_t recordFlush, const std::filesystem::path& contentFolder);
    // The first writes to a record the handle's create made: once that record is on disk the
    // release step is handed to the main thread without waiting for it. False when the drive
    // cannot hand it over (not shared, the save not made in time).
    bool handOverRelease(const std::string& path, UserFileSystemHandle userData, uint64_t recordFlush,
                         const std::filesystem::path& contentFolder);
    // Returns once the record the create made is on disk.
    void awaitRecordSave(uint64_t recordFlush);
    void releaseStep(const DrivePath& path, bool written, bool marked = false);
    void cacheAttributes(const std::string& path, const FileAttributes& attributes);
    void markFailedWrite(const std::string& path, int code);
    void clearFailedWrite(const std::string& path);
    // Steps of a rename, on the main thread.
    // `refusal` receives the reason a rename is refused, when the user can act on it.
    // The main-thread parts of folder creation, rename, folder removal and file removal.
    int createDirectoryOnMain(const UserFileSystemCall& call, const std::string& path);
    int renameItemOnMain(const UserFileSystemCall& call, const std::string& source, const std::string& destination,
                         std::string* refusal);
    int removeDirectoryOnMain(const UserFileSystemCall& call, const std::string& path);
    int removeItemOnMain(const UserFileSystemCall& call, const std::string& path);
    // `change` as changeOf tells it: the service's rename (Echo) reaches the mirror only.
    bool renameFileAtPath(const std::string& source, const std::string& destination, const std::string& tenantID,
                          Change change, std::string* refusal = nullptr);
    bool renameFolderAtPath(const std::string& source, const std::string& destination, const std::string& tenantID,
                            Change change);
    bool moveFolderOverExistingFolder(const std::shared_ptr<DBFolder>& folder, const std::shared_ptr<DBIFolder>& existing,
                                      const std::string& tenantID, const std::string& sourcePath,
                                      const std::string& destinationPath);

    // Calls on different handles come at once; the per-handle fields change under the lock too.
    mutable std::mutex handlesMutex_;  // guards handles_ and nextHandle_; never held across a hop
    std::map<UserFileSystemHandle, OpenFile> handles_;
    UserFileSystemHandle nextHandle_ = 10000;
    PendingWritesIndex pendingWritesIndex_;
    std::mutex cacheMutex_;
    std::map<std::string, FileAttributes> fileAttributesCache_;  // guarded by cacheMutex_
    std::set<std::string> uploadedEmptyFiles_;                   // main thread
    std::mutex failedWritesMutex_;
    std::set<std::string> failedWrites_;  // drive paths; guarded by failedWritesMutex_
    // Drive path -> attribute name -> value; the path index drops entries from the main thread.
    ConcurrentDictionary<std::string, std::map<std::string, std::string>> extendedAttributes_;
};

}  // namespace quorvia
