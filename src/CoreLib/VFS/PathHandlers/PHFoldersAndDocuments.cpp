#include "CoreLib/VFS/PathHandlers/PHFoldersAndDocuments.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/Services/ConflictCopiesService.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/ContextStoreAdditions.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Persistence/UnsentContentMark.h"
#include "CoreLib/VFS/CloudView/CloudView.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/DBPathHelper.h"
#include "CoreLib/VFS/DispatchService/VFSDeleteDispatchService.h"
#include "CoreLib/VFS/PathHandlers/Util/NodeChanges.h"
#include "CoreLib/VFS/QuorviaFS.h"
#include "CoreLib/VFS/DriveDates.h"
#include "CoreLib/VFS/VFS.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/UserFileSystem.h"
#include "Platform/Uuid.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvia {

namespace {

std::optional<struct stat> statusOf(int descriptor)
{
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        QV_LOG_ERROR(kLogContextVFS, "fstat({}) returned errno={}.", descriptor, errno);
        return std::nullopt;
    }
    return status;
}

int64_t fileSize(int descriptor)
{
    auto status = statusOf(descriptor);
    return status ? status->st_size : -1;
}

FileAttributes::Date timeOf(const timespec& time)
{
    return FileAttributes::Date(std::chrono::duration_cast<FileAttributes::Date::duration>(
        std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

FileAttributes regularAttributes()
{
    FileAttributes attributes;
    attributes.type = FileType::Regular;
    attributes.posixPermissions = 0600;
    attributes.ownerAccountID = getuid();
    attributes.groupOwnerAccountID = getgid();
    return attributes;
}

// The conflict copy at a drive path; main thread.
std::optional<ConflictCopy> conflictCopyAt(VFS& vfs, const DrivePath& path)
{
    if (!vfs.hasConflicts())
        return std::nullopt;
    auto tenantID = vfs.pathHelper().tenantIDFromPath(path);
    auto manager = tenantID ? TenantManager::forTenant(*tenantID) : nullptr;
    auto conflicts = manager ? std::dynamic_pointer_cast<ConflictCopiesService>(manager->conflictManager()) : nullptr;
    return conflicts ? conflicts->conflictForPath(path.string()) : std::nullopt;
}

// The folders of a new data file (`folder` is `downloads`/identifier/version): two plain
// mkdirs where the data folder exists, as it does once the drive runs.
// 0, or the error number of the call that failed.
int makeDataFolder(const std::filesystem::path& downloads, const std::filesystem::path& folder)
{
    if (downloads.empty())
        return ENOENT;
    auto make = [](const std::filesystem::path& path) {
        if (::mkdir(path.c_str(), 0777) == 0)
            return true;
        struct stat status {};
        return errno == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    };
    if (make(folder.parent_path()) && make(folder))
        return 0;
    std::error_code created;
    std::filesystem::create_directories(folder, created);
    return created ? created.value() : 0;
}

// How long a close waits for the save of the record its create made before it hops for it.
constexpr std::chrono::milliseconds kRecordSaveWait{1000};

constexpr const char* kPlaceholderOpenHint =
    "open it from the file manager or with \"quorvia --open\" and its path, which downloads the document and "
    "opens it";

}  // namespace

PHFoldersAndDocuments::~PHFoldersAndDocuments()
{
    for (auto& [handle, file] : handles_) {
        endSave(file);
        if (file.descriptor >= 0)
            close(file.descriptor);
    }
}

bool PHFoldersAndDocuments::shouldHandlePath(const std::string& path)
{
    return componentCount(path) > 3;
}

bool PHFoldersAndDocuments::shouldHandleContentForPath(const std::string& path)
{
    return componentCount(path) > 2;
}

UserFileSystemHandle PHFoldersAndDocuments::addHandle(OpenFile file)
{
    std::lock_guard lock(handlesMutex_);
    auto handle = nextHandle_++;
    if (handle == kPlaceholderHandle)
        handle = nextHandle_++;
    handles_[handle] = file;
    return handle;
}

std::optional<PHFoldersAndDocuments::OpenFile> PHFoldersAndDocuments::openFile(UserFileSystemHandle handle) const
{
    std::lock_guard lock(handlesMutex_);
    auto hit = handles_.find(handle);
    if (hit == handles_.end())
        return std::nullopt;
    return hit->second;
}

void PHFoldersAndDocuments::beginSave(UserFileSystemHandle handle)
{
    std::lock_guard lock(handlesMutex_);
    auto hit = handles_.find(handle);
    if (hit == handles_.end() || hit->second.kind != OpenFile::Kind::Descriptor || hit->second.saving)
        return;
    hit->second.saving = SavesInProgress::identityOf(hit->second.descriptor);
    if (hit->second.saving)
        SavesInProgress::begin(*hit->second.saving);
}

void PHFoldersAndDocuments::endSave(OpenFile& file)
{
    if (!file.saving)
        return;
    SavesInProgress::end(*file.saving);
    file.saving.reset();
}

int PHFoldersAndDocuments::descriptorFor(UserFileSystemHandle handle, bool conflictsToo) const
{
    auto file = openFile(handle);
    if (!file)
        return -1;
    if (file->kind == OpenFile::Kind::Descriptor || (conflictsToo && file->kind == OpenFile::Kind::Conflict))
        return file->descriptor;
    return -1;
}

std::vector<std::string> PHFoldersAndDocuments::clearAttributeCache()
{
    std::vector<std::string> paths;
    std::lock_guard lock(cacheMutex_);
    paths.reserve(fileAttributesCache_.size());
    for (const auto& [path, attributes] : fileAttributesCache_)
        paths.push_back(path);
    fileAttributesCache_.clear();
    return paths;
}

void PHFoldersAndDocuments::forgetPath(const std::string& path)
{
    std::lock_guard lock(cacheMutex_);
    fileAttributesCache_.erase(path);
}

void PHFoldersAndDocuments::cacheAttributes(const std::string& path, const FileAttributes& attributes)
{
    std::lock_guard lock(cacheMutex_);
    fileAttributesCache_[path] = attributes;
}

// MARK: - Create, open, read, write, release

bool PHFoldersAndDocuments::createFileAtPath(const UserFileSystemCall& call, const std::string& path,
                                             const FileAttributes& attributes, int flags,
                                             UserFileSystemHandle* userData, Error* error)
{
    // One hop: the record and its data file are made together, so a file never shows
    // without its data, nor data without its file.
    const DrivePath drivePath(path);
    const bool appleDouble = DBPathHelper::isAppleDouble(path);
    const std::filesystem::path downloads = vfs_.downloadDirectory();
    const mode_t mode = attributes.posixPermissions.value_or(0600) & 07777;
    bool echo = false;
    uint64_t recordFlush = 0;
    std::filesystem::path contentFolder;
    int refusal = 0;
    std::string reason;
    int descriptor = -1;
    std::optional<SavesInProgress::FileIdentity> savingAtCreate;
    if (!hopToMain(call, error, [&] {
            auto& paths = vfs_.pathHelper();
            auto dao = paths.daoForPath(drivePath);
            // Whatever the live lookup finds, the one that also sees pending removals finds too:
            // a new name costs one lookup.
            auto existing = paths.evenDeletedFileFromPath(drivePath);
            auto shown = existing ? paths.fileFromPath(drivePath) : nullptr;
            const Change change = changeOf(call, shown && shown->timelineCreated());
            if (change == Change::Refused) {
                refusal = EBUSY;
                return;
            }
            if (change == Change::Echo) {
                shown->setTimelineCreated(false);
                if (dao)
                    vfs_.saveSoon(dao);
                echo = true;
                return;
            }
            // A placeholder's name holds only the note the drive writes for it: a file made
            // under such a name (a copy of a placeholder) would be a document made of the note.
            if (PathUtil::hasCloudExtension(drivePath.lastComponent())) {
                refusal = EACCES;
                reason = "a placeholder's name is the drive's own: a copy of a placeholder holds only its note";
                return;
            }
            auto parent = paths.iFolderFromPath(DrivePath(drivePath.parentPath()));
            if (paths.fileFromPath(PathUtil::stringByAppendingCloudExtension(path))) {
                refusal = EACCES;
                return;
            }
            std::string identifier = (appleDouble ? "ignore_" : "") + makeUuid();
            int64_t version = 1;
            const bool reused = existing && vfs_.dispatchService().removeDeleteRequestWithEntityID(existing->entityID());
            if (reused) {
                if (existing->appleDouble()) {
                    if (auto folder = existing->dataDirectoryURL())
                        ContentKeeper::of(ServiceRegistry::shared()).removeChosen(*folder, *existing, "made again");
                    identifier = existing->entityID();
                } else if (auto document = existing->document()) {
                    identifier = document->entityID();
                    version = document->version().value_or(1);
                    if (document->version() == document->diskVersion()) {
                        version += 1;
                        document->setVersion(version);
                    }
                    if (existing->currentSyncStatus() != CurrentSyncStatusSynced)
                        NodeChanges::statusEffects(existing->tenantID()).setDesiredSyncStatus(existing, DesiredSyncStatusSynced);
                } else {
                    identifier = existing->entityID();
                }
                if (dao)
                    vfs_.saveSoon(dao);
                paths.resetIndexForPath(path);
            } else if (!parent || !dao) {
                QV_LOG_ERROR(kLogContextVFS, "No parent for path: {}. Check if THFolderMoved occured.", X(path));
                refusal = ENOENT;
                return;
            }

            // Identifiers of reused records come from the server: only a plain name is a cache folder.
            if (!PathUtil::isSafePathComponent(identifier)) {
                refusal = EACCES;
                return;
            }
            auto folder = downloads / identifier / std::to_string(version);
            if (int failed = makeDataFolder(downloads, folder)) {
                refusal = failed;
                return;
            }
            // A file made again over its content empties it: a save from here to the close.
            savingAtCreate = SavesInProgress::identityOf(folder / identifier);
            if (savingAtCreate)
                SavesInProgress::begin(*savingAtCreate);
            descriptor = ::open((folder / identifier).c_str(), UserFileSystem::dataFileCreateFlags(flags), mode);
            if (descriptor < 0) {
                refusal = errno;
                return;
            }
            if (reused)
                return;
            auto file = dao->file().insertNew();
            file->setAppleDouble(appleDouble);
            file->setEntityID(identifier);
            file->setFilename(std::string(drivePath.lastComponent()));
            if (parent->managedObjectContext() != file->managedObjectContext()) {
                QV_LOG_WARN(kLogContextVFS, "PHFoldersAndDocuments.createFileAtPath: file and parent have different MOCs.");
                parent = dao->iFolder().objectWithID(parent->objectID());
            }
            file->setParent(parent);
            file->setDateModified(Date::now());
            if (parent && parent->currentSyncStatus() != CurrentSyncStatusSynced && !appleDouble)
                NodeChanges::statusEffects(file->tenantID()).setDesiredSyncStatus(file, DesiredSyncStatusSynced);
            // Saved right after this hop, while the writer writes; its first close waits for
            // that save, not for a save of its own.
            recordFlush = vfs_.saveSoon(dao);
            // Names the drive ignores are never sent, so their content is never marked.
            if (!appleDouble)
                contentFolder = downloads / identifier;
            // The kernel made this entry itself and keeps what the create answered: nothing to
            // invalidate there. The drive's caches take the new file at once, so the kernel's
            // follow-up lookups and the release need no search.
            paths.indexNewNode(path, file);
            forgetExtendedAttributes(path);
            cacheAttributes(path, fileAttributes(*file, folder / identifier));
        })) {
        if (savingAtCreate)
            SavesInProgress::end(*savingAtCreate);
        if (descriptor >= 0)
            close(descriptor);
        return false;
    }
    if (echo) {
        *userData = addHandle({OpenFile::Kind::Echo, -1});
        return true;
    }
    if (refusal) {
        if (savingAtCreate)
            SavesInProgress::end(*savingAtCreate);
        return reason.empty() ? fail(error, refusal) : refuse(error, refusal, std::move(reason));
    }
    OpenFile opened{OpenFile::Kind::Descriptor, descriptor};
    opened.recordFlush = recordFlush;
    opened.contentFolder = contentFolder;
    opened.saving = savingAtCreate;
    *userData = addHandle(opened);
    return true;
}

bool PHFoldersAndDocuments::openFileAtPath(const UserFileSystemCall& call, const std::string& path, int mode,
                                           UserFileSystemHandle* userData, Error* error)
{
    if (PathUtil::hasCloudExtension(path)) {
        // A placeholder has no content here, only its note: the application downloads and opens
        // the document. Anyone may read the note; nothing writes it.
        if ((mode & O_ACCMODE) != O_RDONLY || (mode & O_TRUNC))
            return refuse(error, EACCES, std::string("a placeholder holds no content to write: ") + kPlaceholderOpenHint);
        *userData = kPlaceholderHandle;
        return true;
    }
    std::optional<std::filesystem::path> dataFile;
    bool locked = false;
    bool conflict = false;
    int descriptor = -1;
    if (!hopToMain(call, error, [&] {
            if (auto copy = conflictCopyAt(vfs_, DrivePath(path))) {
                conflict = true;
                if (!copy->dataFilePath.empty())
                    dataFile = copy->dataFilePath;
                return;
            }
            auto file = vfs_.pathHelper().fileFromPath(path);
            if (!file)
                return;
            dataFile = file->dataFileURL();
            auto document = file->document();
            locked = document && document->hasForbiddenCreateNewVersionLock();
            // Opened here, in step with the record: a finishing upload moves the content to
            // its document's folder on this thread, and a descriptor outlives the move.
            if (dataFile && !(locked && ((mode & O_ACCMODE) != O_RDONLY || (mode & O_TRUNC))))
                descriptor = ::open(dataFile->c_str(), UserFileSystem::dataFileOpenFlags(mode));
        }))
        return false;
    if (!dataFile)
        return fail(error, EACCES);
    if (conflict) {
        // The server's version, shown for reading: a write could only be lost.
        if ((mode & O_ACCMODE) != O_RDONLY || (mode & O_TRUNC))
            return refuse(error, EACCES, "a conflict copy holds the service's version and is read-only");
        descriptor = ::open(dataFile->c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            return fail(error, EACCES);
        *userData = addHandle({OpenFile::Kind::Conflict, descriptor});
        return true;
    }
    // Another user holds the lock against new versions: reading only, and nothing else. Status
    // flags (O_NONBLOCK, O_NOATIME, ...) say nothing about writing; O_TRUNC does.
    if (locked && ((mode & O_ACCMODE) != O_RDONLY || (mode & O_TRUNC)))
        return fail(error, EACCES);
    if (descriptor < 0)
        return fail(error, EACCES);
    auto handle = addHandle({OpenFile::Kind::Descriptor, descriptor});
    // Emptying a file on open is a change of its content like any write: its release uploads it.
    if ((mode & O_TRUNC) && (mode & O_ACCMODE) != O_RDONLY && fileSize(descriptor) > 0) {
        beginSave(handle);
        if (ftruncate(descriptor, 0) != 0) {
            const int code = errno;
            std::optional<OpenFile> opened;
            {
                std::lock_guard lock(handlesMutex_);
                if (auto hit = handles_.find(handle); hit != handles_.end()) {
                    opened = hit->second;
                    handles_.erase(hit);
                }
            }
            if (opened)
                endSave(*opened);
            close(descriptor);
            return fail(error, code);
        }
        forgetPath(path);
        clearFailedWrite(path);
        std::lock_guard lock(pendingWritesIndex_.mutex());
        pendingWritesIndex_.add(handle, path, 0);
    }
    *userData = handle;
    return true;
}

int64_t PHFoldersAndDocuments::readFileAtPath(const UserFileSystemCall&, const std::string&,
                                              UserFileSystemHandle userData, char* buffer,
                                              uint64_t size, int64_t offset, Error* error)
{
    if (userData == kPlaceholderHandle) {
        if (offset < 0) {
            fail(error, EINVAL);
            return -1;
        }
        const auto start = std::min(static_cast<uint64_t>(offset), static_cast<uint64_t>(kPlaceholderNote.size()));
        const auto count = std::min<uint64_t>(size, kPlaceholderNote.size() - start);
        std::memcpy(buffer, kPlaceholderNote.data() + start, count);
        return static_cast<int64_t>(count);
    }
    // The kernel releases a handle only after every call on it has returned: the descriptor
    // stays open while it is used here.
    const int descriptor = descriptorFor(userData, true);
    if (descriptor < 0) {
        fail(error, EACCES);
        return -1;
    }
    ssize_t count = pread(descriptor, buffer, size, offset);
    if (count < 0) {
        fail(error, errno);
        return -1;
    }
    return count;
}

int64_t PHFoldersAndDocuments::writeFileAtPath(const UserFileSystemCall&, const std::string& path,
                                               UserFileSystemHandle userData, const char* buffer,
                                               uint64_t size, int64_t offset, Error* error)
{
    beginSave(userData);
    const int descriptor = descriptorFor(userData);
    if (descriptor < 0) {
        fail(error, EBADF);
        return -1;
    }
    ssize_t count = pwrite(descriptor, buffer, size, offset);
    if (count < 0) {
        const int code = errno;
        markFailedWrite(path, code);
        fail(error, code);
        return -1;
    }
    // A file without a name (removed while open) is written for its holders alone: nothing
    // names it for the mirror, the queue or an upload.
    if (path.empty())
        return count;
    clearFailedWrite(path);
    const auto status = statusOf(descriptor);
    const int64_t total = status ? status->st_size : -1;
    {
        std::lock_guard lock(cacheMutex_);
        if (auto hit = fileAttributesCache_.find(path); hit != fileAttributesCache_.end()) {
            hit->second.size = total;
            // Writes that do not truncate change the date too: a cached one is stale now.
            if (status)
                hit->second.modificationDate = timeOf(status->st_mtim);
        }
    }
    {
        std::lock_guard lock(pendingWritesIndex_.mutex());
        if (auto record = pendingWritesIndex_.recordForHandle(userData))
            record->size = total;
        else
            pendingWritesIndex_.add(userData, path, total);
    }
    vfs_.commandQueue().touchWrite(path);
    return count;
}

std::optional<FileAttributes> PHFoldersAndDocuments::attributesOfOpenFile(const UserFileSystemCall&,
                                                                          UserFileSystemHandle userData, Error* error)
{
    auto attributes = regularAttributes();
    if (userData == kPlaceholderHandle) {
        attributes.size = static_cast<int64_t>(kPlaceholderNote.size());
        attributes.modificationDate = attributes.creationDate = DriveDates::referenceDate();
        return attributes;
    }
    auto file = openFile(userData);
    if (!file || file->descriptor < 0) {
        fail(error, ENOENT);
        return std::nullopt;
    }
    auto status = statusOf(file->descriptor);
    if (!status) {
        fail(error, EIO);
        return std::nullopt;
    }
    attributes.size = status->st_size;
    attributes.modificationDate = attributes.creationDate = timeOf(status->st_mtim);
    if (file->permissions)
        attributes.posixPermissions = *file->permissions;
    return attributes;
}

bool PHFoldersAndDocuments::setAttributesOfOpenFile(const UserFileSystemCall&, const FileAttributes& attributes,
                                                    UserFileSystemHandle userData, Error* error)
{
    auto file = openFile(userData);
    if (!file || file->descriptor < 0)
        return fail(error, ENOENT);
    const bool writable = file->kind == OpenFile::Kind::Descriptor;
    if (attributes.size) {
        if (!writable)
            return refuse(error, EACCES, "a conflict copy holds the service's version and is read-only");
        if (ftruncate(file->descriptor, *attributes.size) != 0)
            return fail(error, errno);
    }
    if (attributes.modificationDate) {
        auto since = attributes.modificationDate->time_since_epoch();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        const timespec times[2] = {
            {0, UTIME_OMIT},
            {seconds.count(),
             static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())}};
        if (futimens(file->descriptor, times) != 0)
            return fail(error, errno);
    }
    if (attributes.posixPermissions) {
        std::lock_guard lock(handlesMutex_);
        if (auto hit = handles_.find(userData); hit != handles_.end())
            hit->second.permissions = static_cast<mode_t>(*attributes.posixPermissions & 07777);
    }
    return true;
}

bool PHFoldersAndDocuments::flushFileAtPath(const UserFileSystemCall&, const std::string& path,
                                            UserFileSystemHandle userData, Error*)
{
    // Only what was written is taken at a close: a file without writes may still be filled
    // through another descriptor (a shell closes its copy before the program writes), so an
    // empty new file waits for the last release.
    std::optional<SavesInProgress::FileIdentity> saving;
    OpenFile file;
    {
        std::lock_guard lock(handlesMutex_);
        auto hit = handles_.find(userData);
        if (hit == handles_.end() || hit->second.kind != OpenFile::Kind::Descriptor)
            return true;
        // Every write of the handle has reached the file: what it holds now is a whole save.
        saving = std::exchange(hit->second.saving, std::nullopt);
        file = hit->second;
    }
    if (saving)
        SavesInProgress::end(*saving);
    const bool committed =
        commitWrites(path, userData, fileSize(file.descriptor), file.committed, false, file.recordFlush, file.contentFolder);
    if (!committed && file.recordFlush)
        awaitRecordSave(file.recordFlush);
    std::lock_guard lock(handlesMutex_);
    if (auto hit = handles_.find(userData); hit != handles_.end()) {
        hit->second.committed = hit->second.committed || committed;
        // Whichever way it went, the new record is on disk now.
        hit->second.recordFlush = 0;
    }
    return true;
}

void PHFoldersAndDocuments::releaseFileAtPath(const UserFileSystemCall&, const std::string& path,
                                              UserFileSystemHandle userData)
{
    if (userData == kPlaceholderHandle)
        return;
    OpenFile file;
    {
        std::lock_guard lock(handlesMutex_);
        auto hit = handles_.find(userData);
        if (hit == handles_.end())
            return;
        file = hit->second;
        handles_.erase(hit);
    }
    if (file.kind == OpenFile::Kind::Echo)
        return;
    int64_t size = fileSize(file.descriptor);
    close(file.descriptor);
    endSave(file);
    if (file.kind == OpenFile::Kind::Conflict)
        return;
    // Mostly the close did it all already; a release without a close before (the writer
    // ended, the kernel let go of a mapping) still takes what was written.
    if (!commitWrites(path, userData, size, file.committed, true, file.recordFlush, file.contentFolder) &&
        file.recordFlush)
        awaitRecordSave(file.recordFlush);
}

void PHFoldersAndDocuments::awaitRecordSave(uint64_t recordFlush)
{
    // The hop goes behind the posted save, so it returns with the record on disk too.
    if (!vfs_.waitForFlush(recordFlush, kRecordSaveWait))
        hopToMainAlways([&] { vfs_.flushSaves(); });
}

bool PHFoldersAndDocuments::handOverRelease(const std::string& path, UserFileSystemHandle userData,
                                            uint64_t recordFlush, const std::filesystem::path& contentFolder)
{
    if (vfs_.weak_from_this().expired() || contentFolder.empty())
        return false;
    // Marked here, while the save is made, and before the writer's close returns: no upload
    // can have moved a folder whose record has no document yet.
    const bool marked = UnsentContentMark::write(contentFolder);
    if (!vfs_.waitForFlush(recordFlush, kRecordSaveWait))
        return false;
    // The record is on disk, so a kill from here on loses nothing: a file without a document
    // that no command names is sent at the next start. Every later drive call that reaches the
    // mirror hops behind this step, so the release stands before it as if the close had waited.
    std::shared_ptr<PendingWritesIndex::Record> held;
    {
        std::lock_guard lock(pendingWritesIndex_.mutex());
        held = pendingWritesIndex_.detach(userData);
    }
    mainQueue().async([drive = vfs_.weak_from_this(), path, marked, held = std::move(held)]() mutable {
        auto vfs = drive.lock();
        auto fileSystem = vfs ? vfs->fileSystem() : nullptr;
        if (!fileSystem)
            return;
        auto& handler = fileSystem->foldersAndDocuments();
        runReportingFailures([&] { handler.releaseStep(DrivePath(path), true, marked); });
        // Until the command is queued the path still answers "written, not yet analysed".
        std::lock_guard lock(handler.pendingWritesIndex_.mutex());
        held.reset();
        handler.pendingWritesIndex_.dropExpired(path);
    });
    return true;
}

bool PHFoldersAndDocuments::commitWrites(const std::string& path, UserFileSystemHandle userData, int64_t size,
                                         bool committedBefore, bool lastRelease, uint64_t recordFlush,
                                         const std::filesystem::path& contentFolder)
{
    // The index's lock is never held across a hop: the main thread takes it when it asks whether
    // a file has changes not yet analysed (a newer version from the timeline), and it would wait
    // for this thread while this thread waits for it. Only the handle's own close or release
    // changes its record (the kernel releases a handle after its other calls), and the record
    // stays until the command that takes over from it is queued, so the main thread never sees
    // neither.
    bool written = false;
    {
        std::lock_guard lock(pendingWritesIndex_.mutex());
        // Removed while open: what was written goes with the file, to nobody.
        if (path.empty()) {
            pendingWritesIndex_.remove(userData, path);
            return false;
        }
        written = pendingWritesIndex_.recordForHandle(userData) != nullptr;
        if (hasFailedWrite(path)) {
            // Part of what was written is missing: never a version of the document.
            if (written || !committedBefore)
                QV_LOG_WARN(kLogContextVFS, "Not uploading {}: a write to it failed.", X(path));
            pendingWritesIndex_.remove(userData, path);
            return false;
        }
    }
    if (written && recordFlush && handOverRelease(path, userData, recordFlush, contentFolder))
        return true;
    const DrivePath drivePath(path);
    bool emptyFile = false;
    if (!written && size <= 0 && !committedBefore && lastRelease) {
        hopToMainAlways([&] {
            auto record = vfs_.pathHelper().fileFromPath(drivePath);
            if (!record) {
                QV_LOG_WARN(kLogContextVFS, "PHFAM.releaseFileAtPath: no DBFile at path: {}", X(path));
                return;
            }
            auto objectID = record->objectID().uri();
            if (!record->document() && !uploadedEmptyFiles_.contains(objectID)) {
                uploadedEmptyFiles_.insert(objectID);
                emptyFile = true;
            }
        });
    }
    if (written || emptyFile) {
        // A new empty file reaches the server once, like a written one. The record made at its
        // creation is saved with the command, before the writer hears that its close succeeded.
        hopToMainAlways([&] {
            releaseStep(drivePath, written || emptyFile);
            vfs_.flushSaves();
        });
        std::lock_guard lock(pendingWritesIndex_.mutex());
        pendingWritesIndex_.remove(userData, path);
    }
    return written || emptyFile;
}

bool PHFoldersAndDocuments::synchronizeFileAtPath(const UserFileSystemCall&, const std::string&,
                                                  UserFileSystemHandle userData, bool dataOnly,
                                                  Error* error)
{
    const int descriptor = descriptorFor(userData);
    if (descriptor < 0)
        return true;  // placeholders and echoes hold nothing of their own
    if ((dataOnly ? fdatasync(descriptor) : fsync(descriptor)) != 0)
        return fail(error, errno);
    return true;
}

bool PHFoldersAndDocuments::hasFailedWrite(const std::string& path)
{
    std::lock_guard lock(failedWritesMutex_);
    return failedWrites_.contains(path);
}

void PHFoldersAndDocuments::markFailedWrite(const std::string& path, int code)
{
    {
        std::lock_guard lock(failedWritesMutex_);
        if (!failedWrites_.insert(path).second)
            return;
    }
    QV_LOG_ERROR(kLogContextVFS, "Writing {} failed with errno={}; it is not uploaded until written again.", X(path),
                 code);
    if (vfs_.environment().notifyUser)
        vfs_.environment().notifyUser("There was an error writing " + PathUtil::lastPathComponent(path) + ".");
}

void PHFoldersAndDocuments::clearFailedWrite(const std::string& path)
{
    std::lock_guard lock(failedWritesMutex_);
    failedWrites_.erase(path);
}

void PHFoldersAndDocuments::releaseStep(const DrivePath& drivePath, bool written, bool marked)
{
    const std::string& path = drivePath.string();
    auto& paths = vfs_.pathHelper();
    auto file = paths.fileFromPath(drivePath);
    if (!file) {
        QV_LOG_WARN(kLogContextVFS, "PHFAM.releaseFileAtPath: no DBFile at path: {}", X(path));
        return;
    }
    if (auto document = file->document()) {
        std::error_code failed;
        auto dataFile = file->dataFileURL();
        auto size = dataFile ? std::filesystem::file_size(*dataFile, failed) : 0;
        if (dataFile && !failed) {
            document->setSize(static_cast<int64_t>(size));
            if (auto dao = paths.daoForPath(drivePath))
                dao->save();
        }
    }
    if (file->appleDouble()) {
        vfs_.commandQueue().touch();
        QV_LOG_INFO(kLogContextVFS, "Ignoring {} for upload.", X(file->filename()));
        return;
    }
    if (!written)
        return;
    // The release lives in memory until the queue archives its upload: the mark outlasts a crash.
    if (auto folder = marked && !file->document() ? std::nullopt : file->dataDirectoryURL())
        UnsentContentMark::write(*folder);
    auto tenantID = paths.tenantIDFromPath(drivePath);
    // The syncing state it shows decides nothing a kill can lose (a start turns it back): its
    // save is shared with the next ones instead of made inside the writer's close.
    GatheredSaves gathered;
    vfs_.commandQueue().addCommand(std::make_shared<VCReleaseFile>(tenantID.value_or(""), *file, path));
}

// MARK: - Listings and attributes

std::optional<std::vector<std::string>> PHFoldersAndDocuments::contentsOfDirectoryAtPath(const UserFileSystemCall& call,
                                                                                         const std::string& path,
                                                                                         Error* error)
{
    std::vector<std::string> names;
    // A container never listed is fetched, and the drive's thread waits for its first page.
    std::shared_ptr<CloudFetch> fetch;
    std::string where = path;
    auto list = [&](bool mayFetch) {
        names.clear();
        return hopToMain(call, error, [&] {
            auto container = vfs_.pathHelper().iFolderFromPath(where);
            if (!container) {
                QV_LOG_WARN(kLogContextVFS, "PHFolder.contentsOfDirectoryAtPath got nil iFolder for path {}", X(where));
                return;
            }
            names = vfs_.visibleChildNames(*container);
            if (mayFetch && vfs_.cloudViewEnabled() && !container->childrenFetched())
                fetch = vfs_.cloudView().contentFetchToWaitFor(container);
            if (!vfs_.hasConflicts())
                return;
            auto manager = TenantManager::forTenant(container->tenantID());
            auto conflicts =
                manager ? std::dynamic_pointer_cast<ConflictCopiesService>(manager->conflictManager()) : nullptr;
            if (!conflicts || !conflicts->hasConflictsForParent(*container))
                return;
            for (auto& name : conflicts->conflictFilenamesForParent(*container))
                if (std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(std::move(name));
        });
    };
    if (!list(true))
        return std::nullopt;
    if (!fetch)
        return names;
    if (!waitForFetch(call, fetch, false, !names.empty(), path, error) || !followMoves(call, &where, error) ||
        !list(false))
        return std::nullopt;
    return names;
}

FileAttributes PHFoldersAndDocuments::fileAttributes(const DBFile& file, const std::filesystem::path& dataFile) const
{
    auto attributes = regularAttributes();
    auto document = file.document();
    struct stat status {};
    bool hasData = ::stat(dataFile.c_str(), &status) == 0;
    if (hasData)
        attributes.modificationDate = timeOf(status.st_mtim);
    else if (file.dateModified())
        attributes.modificationDate = DriveDates::toTimePoint(*file.dateModified());
    else if (document && document->dateVersion())
        attributes.modificationDate = DriveDates::toTimePoint(*document->dateVersion());
    else
        attributes.modificationDate = DriveDates::referenceDate();
    if (document && document->dateUpload() && !hasData)
        attributes.creationDate = DriveDates::toTimePoint(*document->dateUpload());
    else
        attributes.creationDate = attributes.modificationDate;
    if (hasData)
        attributes.size = status.st_size;
    else
        attributes.size = document ? document->size().value_or(0) : 0;
    return attributes;
}

std::optional<FileAttributes> PHFoldersAndDocuments::attributesOfItemAtPath(const UserFileSystemCall& call,
                                                                            const std::string& path,
                                                                            const UserFileSystemHandle*, Error* error)
{
    {
        std::lock_guard lock(pendingWritesIndex_.mutex());
        if (auto record = pendingWritesIndex_.recordForPath(path)) {
            auto attributes = regularAttributes();
            auto now = std::chrono::system_clock::now();
            attributes.creationDate = now;
            attributes.modificationDate = now;
            attributes.size = record->size;
            return attributes;
        }
    }
    {
        std::lock_guard lock(cacheMutex_);
        if (auto hit = fileAttributesCache_.find(path); hit != fileAttributesCache_.end())
            return hit->second;
    }
    std::optional<FileAttributes> attributes;
    bool missing = false;
    // A name not in the mirror, in a folder whose content is still being fetched or was never
    // fetched: the drive's thread waits for that fetch before it says the name is not there.
    std::shared_ptr<CloudFetch> fetch;
    DrivePath drivePath(path);
    auto look = [&](bool mayFetch) {
        missing = false;
        return hopToMain(call, error, [&] {
            // Never cached: the conflict's own refreshes invalidate its copies.
            if (auto copy = conflictCopyAt(vfs_, drivePath)) {
                attributes = copy->attributes;
                return;
            }
            auto node = vfs_.pathHelper().nodeFromPath(drivePath);
            if (!node && mayFetch && vfs_.cloudViewEnabled())
                if (auto parent = vfs_.pathHelper().iFolderFromPath(drivePath.parentPath()))
                    fetch = vfs_.cloudView().contentFetchToWaitFor(parent);
            if (!node || node->timelineCreated() || !vfs_.isVisible(*node)) {
                missing = true;
                return;
            }
            if (auto container = std::dynamic_pointer_cast<DBIFolder>(node)) {
                auto created = container->dateCreated() ? DriveDates::toTimePoint(*container->dateCreated())
                                                        : DriveDates::referenceDate();
                auto modified = container->dateModified() ? DriveDates::toTimePoint(*container->dateModified()) : created;
                attributes = directoryAttributes(created, modified);
            } else if (auto file = std::dynamic_pointer_cast<DBFile>(node)) {
                attributes = fileAttributes(*file, file->dataFileURL().value_or(std::filesystem::path()));
                // A placeholder reads as its note: a size promising the document's bytes would
                // cut or pad every copy of it.
                if (PathUtil::hasCloudExtension(drivePath.string()))
                    attributes->size = static_cast<int64_t>(kPlaceholderNote.size());
            }
            // Kept on the main thread, in order with the mirror's changes: a change made after
            // this answer was computed forgets it again.
            if (attributes)
                cacheAttributes(drivePath.string(), *attributes);
        });
    };
    if (!look(true))
        return std::nullopt;
    // Looked at again at each page of documents: the page that brings the name answers, not the
    // fetch's last one. Only a name that is still missing at the end waits for all of them.
    const auto deadline = std::chrono::steady_clock::now() + kCloudFetchWait;
    std::uint64_t pagesSeen = 0;
    std::string where = path;
    for (bool ended = false; missing && fetch && !ended;) {
        if (!waitForFetchProgress(call, fetch, deadline, &pagesSeen, &ended, path, error) ||
            !followMoves(call, &where, error))
            return std::nullopt;
        drivePath = DrivePath(where);
        if (!look(false))
            return std::nullopt;
    }
    if (missing) {
        fail(error, ENOENT);
        return std::nullopt;
    }
    return attributes;
}

bool PHFoldersAndDocuments::setAttributes(const UserFileSystemCall& call, const FileAttributes& attributes,
                                          const std::string& path,
                                          const UserFileSystemHandle* userData, Error* error)
{
    forgetPath(path);
    int failedCode = 0;
    const int handleDescriptor = userData ? descriptorFor(*userData) : -1;
    // A truncation through a handle is part of its save, to its close.
    if (attributes.size && handleDescriptor >= 0)
        beginSave(*userData);
    const bool hopped = hopToMain(call, error, [&] {
        auto& paths = vfs_.pathHelper();
        auto dao = paths.daoForPath(path);
        if (auto folder = paths.folderFromPath(path)) {
            if (attributes.modificationDate && dao) {
                folder->setDateModified(DriveDates::fromTimePoint(*attributes.modificationDate));
                dao->save();
            }
            return;
        }
        auto file = paths.fileFromPath(path);
        if (!file || file->markedForDeletion() || vfs_.dispatchService().containsRequestWithEntityID(file->entityID()) ||
            vfs_.commandQueue().containsPureDeleteCommandForNode(*file))
            return;
        auto dataFile = file->dataFileURL().value_or(std::filesystem::path());
        if (attributes.size) {
            int64_t newSize = *attributes.size;
            std::error_code missing;
            auto before = static_cast<int64_t>(std::filesystem::file_size(dataFile, missing));
            if (missing)
                before = -1;
            int truncated = 0;
            if (handleDescriptor >= 0) {
                truncated = ftruncate(handleDescriptor, newSize);
            } else {
                // By path, the truncation is a whole save of its own.
                const auto saving = SavesInProgress::identityOf(dataFile);
                if (saving)
                    SavesInProgress::begin(*saving);
                truncated = ::truncate(dataFile.c_str(), newSize);
                if (saving)
                    SavesInProgress::end(*saving);
            }
            if (truncated != 0) {
                failedCode = errno;
                return;
            }
            clearFailedWrite(path);
            // A truncation that changes the content is a write: through a handle its release
            // uploads it; by path, with nothing to release, it is queued now.
            bool changed = before >= 0 && before != newSize;
            std::lock_guard lock(pendingWritesIndex_.mutex());
            if (changed && handleDescriptor >= 0 && !pendingWritesIndex_.recordForHandle(*userData))
                pendingWritesIndex_.add(*userData, path, newSize);
            if (auto record = pendingWritesIndex_.recordForPath(path)) {
                record->size = newSize;
            } else {
                if (auto document = file->document())
                    document->setSize(newSize);
                if (dao)
                    dao->save();
                if (changed && handleDescriptor < 0)
                    releaseStep(DrivePath(path), true);
            }
        }
        if (std::filesystem::exists(dataFile)) {
            if (attributes.posixPermissions)
                ::chmod(dataFile.c_str(), *attributes.posixPermissions & 07777);
            if (attributes.modificationDate) {
                auto since = attributes.modificationDate->time_since_epoch();
                auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
                timespec times[2] = {{0, UTIME_OMIT},
                                     {seconds.count(), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())}};
                if (utimensat(AT_FDCWD, dataFile.c_str(), times, 0) != 0)
                    QV_LOG_ERROR(kLogContextVFS, "Error setting attributes for {}: errno {}", X(dataFile.string()), errno);
            }
        } else if (attributes.modificationDate && dao) {
            file->setDateModified(DriveDates::fromTimePoint(*attributes.modificationDate));
            dao->save();
        }
    });
    if (!hopped)
        return false;
    if (failedCode != 0)
        return fail(error, failedCode);
    return true;
}

}  // namespace quorvia
