#include "Platform/UserFileSystemSession.h"

#include "Platform/DriveKernelCache.h"
#include "Platform/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace quorvia {

namespace {

// The largest extended-attribute value the kernel passes (XATTR_SIZE_MAX).
constexpr size_t kMaximumAttributeSize = 64 * 1024;
constexpr size_t kMaximumNameLength = 255;
constexpr const char* kUserNamespace = "user.";
// Bits the kernel adds to the flags of every open (O_LARGEFILE as the kernel spells it, which
// user space on 64-bit systems defines as 0) and of opens for execution (FMODE_EXEC).
#if defined(__aarch64__) || defined(__arm__)
constexpr int kKernelLargeFileFlag = 0400000;
#else
constexpr int kKernelLargeFileFlag = 0100000;
#endif
constexpr int kKernelExecFlag = 0x20;
// A listing's entries whose node the kernel was not given yet.
constexpr fuse_ino_t kUnknownNode = 0xffffffff;

using Session = UserFileSystem::Session;

Session& sessionOf(fuse_req_t request)
{
    return *static_cast<Session*>(fuse_req_userdata(request));
}

// One kernel request: its session and the call object handed to the delegate.
struct Request {
    explicit Request(fuse_req_t request)
        : session(sessionOf(request)), call(&session, fuse_req_ctx(request)->pid), request(request)
    {
    }
    Session& session;
    UserFileSystemCall call;
    UserFileSystemDelegate& delegate() { return *session.delegate; }
    // The delegate's path of `name` in `parent`, or of `node`; when there is none the request
    // is answered "no such name" and the caller returns.
    // The call remembers its place, so that after a wait it answers for where the item is then.
    std::optional<std::string> pathIn(fuse_ino_t parent, const char* name)
    {
        call.setPlace(parent, name);
        return orMissing(session.nodes.pathIn(parent, name));
    }
    std::optional<std::string> pathOf(fuse_ino_t node)
    {
        call.setPlace(node);
        return orMissing(session.nodes.pathOf(node));
    }

    fuse_req_t request;

private:
    std::optional<std::string> orMissing(std::optional<std::string> path)
    {
        if (!path)
            fuse_reply_err(request, ENOENT);
        return path;
    }
};

// A call that met every thread of the drive waiting has no answer yet: its request waits its
// turn, holding no thread, and is served again from its start. True when that is so.
bool waitsItsTurn(Request& call, std::function<void()> serveAgain)
{
    if (!call.call.waitsItsTurn())
        return false;
    call.session.waitTurn(call.request, std::move(serveAgain));
    return true;
}

// The errno for the kernel: the delegate's POSIX code, or the operation's own code when the
// delegate answered without one.
int failure(const Error& error, int codeWithoutError)
{
    if (error.domain.empty())
        return codeWithoutError;
    if (error.domain == kPOSIXErrorDomain && error.code > 0 && error.code < 4096)
        return static_cast<int>(error.code);
    QV_LOG_ERROR(kLogContextVFS, "Drive call failed with a non-POSIX error: {}", error.description());
    return EIO;
}

timespec toTimespec(FileAttributes::Date date)
{
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
    timespec value{};
    value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
    value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    if (value.tv_nsec < 0) {
        value.tv_nsec += 1'000'000'000;
        value.tv_sec -= 1;
    }
    return value;
}

FileAttributes::Date toDate(const timespec& value)
{
    return FileAttributes::Date(std::chrono::duration_cast<FileAttributes::Date::duration>(
        std::chrono::seconds(value.tv_sec) + std::chrono::nanoseconds(value.tv_nsec)));
}

struct stat statusOf(const FileAttributes& attributes, fuse_ino_t node)
{
    struct stat status {};
    const bool directory = attributes.type == FileType::Directory;
    // The delegate's permissions when it gives them (a read-only conflict copy), else the drive's own.
    const mode_t permissions =
        attributes.posixPermissions ? (*attributes.posixPermissions & 07777) : (directory ? 0700 : 0600);
    status.st_ino = node;
    status.st_mode = (directory ? S_IFDIR : S_IFREG) | permissions;
    status.st_nlink = directory ? 2 : 1;
    // Asked once: every answer carries them.
    static const uid_t owner = getuid();
    static const gid_t group = getgid();
    status.st_uid = owner;
    status.st_gid = group;
    const int64_t size = std::max<int64_t>(0, attributes.size.value_or(0));
    status.st_size = size;
    status.st_blocks = (size + 511) / 512;
    status.st_blksize = 4096;
    auto date = attributes.modificationDate.value_or(attributes.creationDate.value_or(FileAttributes::Date{}));
    status.st_mtim = status.st_atim = status.st_ctim = toTimespec(date);
    return status;
}

// Notes what the kernel is told of a node, so that an open knows whether its pages still hold.
void answered(Session& session, fuse_ino_t node, const struct stat& status)
{
    session.nodes.answered(node, status);
}

// A name the kernel can list: anything else fails the whole listing or points elsewhere.
bool isListableName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.size() <= kMaximumNameLength &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The delegate's form of the item's path, or nothing once its name has gone: later calls on a
// removed node carry no path (a new item may hold its old one).
std::optional<std::string> pathOf(Session& session, fuse_ino_t node)
{
    return session.nodes.pathOf(node);
}

// Gives the kernel a named item: its node counted once more, its attributes with it.
fuse_entry_param entryFor(Session& session, fuse_ino_t parent, const std::string& name, const FileAttributes& attributes)
{
    fuse_entry_param entry{};
    entry.ino = session.nodes.remember(parent, name, attributes.type == FileType::Directory);
    entry.attr = statusOf(attributes, entry.ino);
    entry.attr_timeout = kDriveAttributeTimeoutSeconds;
    entry.entry_timeout = kDriveEntryTimeoutSeconds;
    answered(session, entry.ino, entry.attr);
    return entry;
}

// The session is the caller's: a reply frees the request, whether or not it reached the kernel.
void replyEntryOrError(Session& session, fuse_req_t request, const fuse_entry_param& entry)
{
    // The kernel gone (an interrupted or aborted request) takes no reference.
    if (fuse_reply_entry(request, &entry) != 0)
        session.nodes.forget(entry.ino, 1);
}

// --- names ---

void opLookup(fuse_req_t request, fuse_ino_t parent, const char* name)
{
    Request call(request);
    call.call.setServedAgainInItsTurn();
    auto path = call.pathIn(parent, name);
    if (!path)
        return;
    Error error;
    const std::uint64_t invalidationsBefore = call.session.invalidationsAsked.load();
    auto attributes = call.delegate().attributesOfItemAtPath(call.call, *path, nullptr, &error);
    if (!attributes) {
        if (waitsItsTurn(call, [request, parent, name = std::string(name)] { opLookup(request, parent, name.c_str()); }))
            return;
        const int code = failure(error, ENOENT);
        if (code != ENOENT) {
            fuse_reply_err(request, code);
            return;
        }
        // The kernel keeps "no such name" for a while: noted, so that a change there drops it.
        // A folder that went while the call waited keeps nothing.
        fuse_entry_param missing{};
        if (!call.session.noteMissing(parent, name, invalidationsBefore)) {
            fuse_reply_err(request, ENOENT);
            return;
        }
        missing.entry_timeout = kDriveNegativeTimeoutSeconds;
        fuse_reply_entry(request, &missing);
        return;
    }
    replyEntryOrError(call.session, request, entryFor(call.session, parent, name, *attributes));
}

void opForget(fuse_req_t request, fuse_ino_t node, uint64_t count)
{
    sessionOf(request).nodes.forget(node, count);
    fuse_reply_none(request);
}

void opForgetMany(fuse_req_t request, size_t count, fuse_forget_data* forgets)
{
    Session& session = sessionOf(request);
    for (size_t index = 0; index < count; ++index)
        session.nodes.forget(forgets[index].ino, forgets[index].nlookup);
    fuse_reply_none(request);
}

// --- attributes ---

// `serveAgain`: for a call that may wait its turn, how it is served again.
void replyAttributes(fuse_req_t request, Request& call, fuse_ino_t node, const std::string& path,
                     fuse_file_info* file, std::function<void()> serveAgain = {})
{
    Error error;
    UserFileSystemHandle handle = file ? file->fh : 0;
    auto attributes = call.delegate().attributesOfItemAtPath(call.call, path, file ? &handle : nullptr, &error);
    if (!attributes) {
        if (serveAgain && waitsItsTurn(call, std::move(serveAgain)))
            return;
        fuse_reply_err(request, failure(error, ENOENT));
        return;
    }
    const struct stat status = statusOf(*attributes, node);
    answered(call.session, node, status);
    fuse_reply_attr(request, &status, kDriveAttributeTimeoutSeconds);
}

// A node whose name has gone stays what its open handles hold until the last is released: a
// write grows it, a truncation through it shortens it. Nothing once none is open.
std::optional<UserFileSystemHandle> handleOfNamelessNode(Session& session, fuse_ino_t node, fuse_file_info* file)
{
    if (file)
        return file->fh;
    return session.nodes.anOpenHandle(node);
}

// What an open file without a name holds now; nothing when the delegate keeps no such files.
std::optional<struct stat> namelessStatus(Request& call, fuse_ino_t node, UserFileSystemHandle handle, Error* error)
{
    auto attributes = call.delegate().attributesOfOpenFile(call.call, handle, error);
    if (!attributes)
        return std::nullopt;
    struct stat status = statusOf(*attributes, node);
    status.st_nlink = 0;
    answered(call.session, node, status);
    return status;
}

void replyNamelessAttributes(fuse_req_t request, Request& call, fuse_ino_t node, UserFileSystemHandle handle)
{
    Error error;
    auto status = namelessStatus(call, node, handle, &error);
    if (!status) {
        fuse_reply_err(request, failure(error, ENOENT));
        return;
    }
    // Asked again at each use: the kernel's own idea of the size would be cut back otherwise.
    fuse_reply_attr(request, &*status, 0);
}

void opGetattr(fuse_req_t request, fuse_ino_t node, fuse_file_info* file)
{
    Request call(request);
    call.call.setPlace(node);
    call.call.setServedAgainInItsTurn();
    auto path = pathOf(call.session, node);
    if (path) {
        std::optional<fuse_file_info> kept = file ? std::optional<fuse_file_info>(*file) : std::nullopt;
        replyAttributes(request, call, node, *path, file, [request, node, kept]() mutable {
            opGetattr(request, node, kept ? &*kept : nullptr);
        });
        return;
    }
    if (auto handle = handleOfNamelessNode(call.session, node, file)) {
        Error error;
        if (auto status = namelessStatus(call, node, *handle, &error)) {
            fuse_reply_attr(request, &*status, 0);
            return;
        }
    }
    // Removed, and nothing of it answered through a handle: what it was, with no name left.
    auto last = call.session.nodes.lastStatus(node);
    if (!last) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    last->st_nlink = 0;
    fuse_reply_attr(request, &*last, 0);
}

int setAttributes(Request& call, const std::string& path, const FileAttributes& attributes, fuse_file_info* file)
{
    Error error;
    UserFileSystemHandle handle = file ? file->fh : 0;
    if (!call.delegate().setAttributes(call.call, attributes, path, file ? &handle : nullptr, &error))
        return failure(error, EPERM);
    return 0;
}

void opSetattr(fuse_req_t request, fuse_ino_t node, struct stat* wanted, int toSet, fuse_file_info* file)
{
    Request call(request);
    auto path = pathOf(call.session, node);
    std::optional<UserFileSystemHandle> nameless;
    if (!path) {
        nameless = handleOfNamelessNode(call.session, node, file);
        if (!nameless) {
            fuse_reply_err(request, ENOENT);
            return;
        }
    }
    // One change at a time, in the order a program's chmod, chown, truncate and utimens come.
    std::vector<FileAttributes> changes;
    if (toSet & FUSE_SET_ATTR_MODE) {
        FileAttributes attributes;
        attributes.posixPermissions = wanted->st_mode & 07777;
        changes.push_back(attributes);
    }
    if (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        FileAttributes attributes;
        if (toSet & FUSE_SET_ATTR_UID)
            attributes.ownerAccountID = wanted->st_uid;
        if (toSet & FUSE_SET_ATTR_GID)
            attributes.groupOwnerAccountID = wanted->st_gid;
        changes.push_back(attributes);
    }
    if (toSet & FUSE_SET_ATTR_SIZE) {
        FileAttributes attributes;
        attributes.size = wanted->st_size;
        changes.push_back(attributes);
    }
    // Only the modification date exists on the drive; an access-time change alone is kept by
    // nobody and succeeds.
    if (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        FileAttributes attributes;
        attributes.modificationDate =
            (toSet & FUSE_SET_ATTR_MTIME_NOW) ? std::chrono::system_clock::now() : toDate(wanted->st_mtim);
        changes.push_back(attributes);
    }
    for (const auto& change : changes) {
        Error error;
        const int code = path ? setAttributes(call, *path, change, file)
                              : (call.delegate().setAttributesOfOpenFile(call.call, change, *nameless, &error)
                                     ? 0
                                     : failure(error, EPERM));
        if (code != 0) {
            fuse_reply_err(request, code);
            return;
        }
    }
    if (path)
        replyAttributes(request, call, node, *path, file);
    else
        replyNamelessAttributes(request, call, node, *nameless);
}

// --- folders and names ---

void opMkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode)
{
    Request call(request);
    auto path = call.pathIn(parent, name);
    if (!path)
        return;
    Error error;
    FileAttributes attributes;
    attributes.posixPermissions = mode & 07777;
    if (!call.delegate().createDirectoryAtPath(call.call, *path, attributes, &error)) {
        fuse_reply_err(request, failure(error, EEXIST));
        return;
    }
    call.session.madeByKernel(*path);
    auto made = call.delegate().attributesOfItemAtPath(call.call, *path, nullptr, &error);
    if (!made) {
        fuse_reply_err(request, failure(error, EIO));
        return;
    }
    replyEntryOrError(call.session, request, entryFor(call.session, parent, name, *made));
}

// An open file keeps its node, without a name, until its last holder lets go.
void removeName(fuse_req_t request, fuse_ino_t parent, const char* name, bool directory)
{
    Request call(request);
    auto path = call.pathIn(parent, name);
    if (!path)
        return;
    Error error;
    const bool removed = directory ? call.delegate().removeDirectoryAtPath(call.call, *path, &error)
                                   : call.delegate().removeItemAtPath(call.call, *path, &error);
    if (!removed) {
        fuse_reply_err(request, failure(error, EPERM));
        return;
    }
    call.session.nodes.removed(parent, name);
    fuse_reply_err(request, 0);
}

void opRmdir(fuse_req_t request, fuse_ino_t parent, const char* name) { removeName(request, parent, name, true); }

void opUnlink(fuse_req_t request, fuse_ino_t parent, const char* name) { removeName(request, parent, name, false); }

void opRename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags)
{
    Request call(request);
    // An exchange cannot be expressed as a move; whiteouts belong to overlay file systems.
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) {
        fuse_reply_err(request, EINVAL);
        return;
    }
    auto source = call.session.nodes.pathIn(parent, name);
    auto destination = call.session.nodes.pathIn(newParent, newName);
    if (!source || !destination) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    Error error;
    auto mode = (flags & RENAME_NOREPLACE) ? ReplaceMode::NoReplace : ReplaceMode::Replace;
    if (!call.delegate().moveItemAtPath(call.call, *source, *destination, mode, &error)) {
        fuse_reply_err(request, failure(error, EPERM));
        return;
    }
    call.session.nodes.renamed(parent, name, newParent, newName);
    call.session.missingNamesMoved(*source, *destination);
    call.session.madeByKernel(*destination);
    fuse_reply_err(request, 0);
}

// The drive holds documents and folders only: a symbolic or hard link has nothing on the
// service to stand for. EPERM is what file systems without links answer (vfat, for one).
void opSymlink(fuse_req_t request, const char* target, fuse_ino_t parent, const char* name)
{
    Session& session = sessionOf(request);
    QV_LOG_WARN(kLogContextVFS, "Refused to make the symbolic link {} to {}: the drive holds no links",
                session.anonymized(session.nodes.pathIn(parent, name).value_or(name)), session.anonymized(target));
    fuse_reply_err(request, EPERM);
}

void opLink(fuse_req_t request, fuse_ino_t node, fuse_ino_t parent, const char* name)
{
    Session& session = sessionOf(request);
    QV_LOG_WARN(kLogContextVFS, "Refused to make the hard link {} to {}: the drive holds no links",
                session.anonymized(session.nodes.pathIn(parent, name).value_or(name)),
                session.anonymized(session.nodes.pathOf(node).value_or("?")));
    fuse_reply_err(request, EPERM);
}

// --- files ---

// A create, and a mknod of a regular file (a create that keeps nothing open): both make the
// file through the delegate and give the kernel its node.
void makeFile(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, int flags, fuse_file_info* file)
{
    Request call(request);
    auto path = call.pathIn(parent, name);
    if (!path)
        return;
    Error error;
    FileAttributes attributes;
    attributes.posixPermissions = mode & 07777;
    UserFileSystemHandle handle = 0;
    if (!call.delegate().createFileAtPath(call.call, *path, attributes, flags, &handle, &error)) {
        fuse_reply_err(request, failure(error, EPERM));
        return;
    }
    call.session.madeByKernel(*path);
    auto made = call.delegate().attributesOfItemAtPath(call.call, *path, &handle, &error);
    if (!made) {
        call.delegate().releaseFileAtPath(call.call, *path, handle);
        fuse_reply_err(request, failure(error, EIO));
        return;
    }
    const fuse_entry_param entry = entryFor(call.session, parent, name, *made);
    if (!file) {
        call.delegate().releaseFileAtPath(call.call, *path, handle);
        replyEntryOrError(call.session, request, entry);
        return;
    }
    file->fh = handle;
    call.session.nodes.contentUnchangedSinceLastOpen(entry.ino);
    call.session.nodes.opened(entry.ino, handle);
    if (fuse_reply_create(request, &entry, file) != 0) {
        // The creator is gone: nobody will release what it would have held.
        call.session.nodes.released(entry.ino, handle);
        call.session.nodes.forget(entry.ino, 1);
        call.delegate().releaseFileAtPath(call.call, *path, handle);
    }
}

void opCreate(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* file)
{
    makeFile(request, parent, name, mode, file->flags, file);
}

void opMknod(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, dev_t)
{
    if (!S_ISREG(mode)) {
        fuse_reply_err(request, EPERM);
        return;
    }
    makeFile(request, parent, name, mode, O_WRONLY | O_CREAT | O_EXCL, nullptr);
}

void opOpen(fuse_req_t request, fuse_ino_t node, fuse_file_info* file)
{
    Request call(request);
    auto path = call.pathOf(node);
    if (!path)
        return;
    Error error;
    UserFileSystemHandle handle = 0;
    const int mode = file->flags & ~(kKernelLargeFileFlag | kKernelExecFlag);
    if (!call.delegate().openFileAtPath(call.call, *path, mode, &handle, &error)) {
        fuse_reply_err(request, failure(error, EACCES));
        return;
    }
    // The kernel keeps the file's pages while its size and date are those it was opened with
    // last; a change the drive learns of drops them by invalidation.
    Error ignored;
    if (auto attributes = call.delegate().attributesOfItemAtPath(call.call, *path, &handle, &ignored))
        answered(call.session, node, statusOf(*attributes, node));
    file->keep_cache = call.session.nodes.contentUnchangedSinceLastOpen(node) ? 1 : 0;
    file->fh = handle;
    call.session.nodes.opened(node, handle);
    if (fuse_reply_open(request, file) != 0) {
        call.session.nodes.released(node, handle);
        call.delegate().releaseFileAtPath(call.call, *path, handle);
    }
}

void opRead(fuse_req_t request, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* file)
{
    Request call(request);
    Error error;
    std::unique_ptr<char[]> buffer(new char[size]);
    const std::string path = pathOf(call.session, node).value_or(std::string());
    int64_t count = call.delegate().readFileAtPath(call.call, path, file->fh, buffer.get(), size, offset, &error);
    if (count < 0) {
        fuse_reply_err(request, failure(error, EIO));
        return;
    }
    fuse_reply_buf(request, buffer.get(), static_cast<size_t>(count));
}

void opWrite(fuse_req_t request, fuse_ino_t node, const char* buffer, size_t size, off_t offset, fuse_file_info* file)
{
    Request call(request);
    Error error;
    const std::string path = pathOf(call.session, node).value_or(std::string());
    int64_t count = call.delegate().writeFileAtPath(call.call, path, file->fh, buffer, size, offset, &error);
    if (count < 0) {
        fuse_reply_err(request, failure(error, EBADF));
        return;
    }
    fuse_reply_write(request, static_cast<size_t>(count));
}

void opFlush(fuse_req_t request, fuse_ino_t node, fuse_file_info* file)
{
    Request call(request);
    Error error;
    const std::string path = pathOf(call.session, node).value_or(std::string());
    if (!call.delegate().flushFileAtPath(call.call, path, file->fh, &error)) {
        fuse_reply_err(request, failure(error, EIO));
        return;
    }
    fuse_reply_err(request, 0);
}

void opRelease(fuse_req_t request, fuse_ino_t node, fuse_file_info* file)
{
    Request call(request);
    call.session.nodes.released(node, file->fh);
    const std::string path = pathOf(call.session, node).value_or(std::string());
    call.delegate().releaseFileAtPath(call.call, path, file->fh);
    fuse_reply_err(request, 0);
}

// Unanswered, the kernel would take every later fsync for a success: the data would never be
// flushed nor a failure to flush reported.
void opFsync(fuse_req_t request, fuse_ino_t node, int dataOnly, fuse_file_info* file)
{
    Request call(request);
    Error error;
    const std::string path = pathOf(call.session, node).value_or(std::string());
    if (!call.delegate().synchronizeFileAtPath(call.call, path, file->fh, dataOnly != 0, &error)) {
        fuse_reply_err(request, failure(error, EIO));
        return;
    }
    fuse_reply_err(request, 0);
}

void opFallocate(fuse_req_t request, fuse_ino_t node, int mode, off_t offset, off_t length, fuse_file_info* file)
{
    Request call(request);
    Error error;
    const std::string path = pathOf(call.session, node).value_or(std::string());
    if (!call.delegate().preallocateFileAtPath(call.call, path, file->fh, mode, offset, length, &error)) {
        fuse_reply_err(request, failure(error, EOPNOTSUPP));
        return;
    }
    fuse_reply_err(request, 0);
}

// --- listings ---

// A folder's listing is read when the folder is opened, where the kernel holds no lock on it
// (it holds one while a page of the listing is read): a first listing that waits for the
// service holds up no create, removal or rename in that folder.
struct Listing {
    std::vector<std::string> names;
};

void opOpendir(fuse_req_t request, fuse_ino_t node, fuse_file_info* file)
{
    Request call(request);
    call.call.setServedAgainInItsTurn();
    auto path = call.pathOf(node);
    if (!path)
        return;
    Error error;
    auto names = call.delegate().contentsOfDirectoryAtPath(call.call, *path, &error);
    if (!names) {
        if (waitsItsTurn(call, [request, node, kept = *file]() mutable { opOpendir(request, node, &kept); }))
            return;
        fuse_reply_err(request, failure(error, ENOENT));
        return;
    }
    auto listing = std::make_unique<Listing>();
    listing->names = {".", ".."};
    for (auto& name : *names) {
        if (!isListableName(name)) {
            QV_LOG_WARN(kLogContextVFS, "Skipping unlistable name \"{}\" in {}", call.session.anonymized(name),
                        call.session.anonymized(*path));
            continue;
        }
        listing->names.push_back(std::move(name));
    }
    file->fh = reinterpret_cast<std::uint64_t>(listing.get());
    if (fuse_reply_open(request, file) == 0)
        listing.release();
}

void opReaddir(fuse_req_t request, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* file)
{
    Session& session = sessionOf(request);
    const auto* listing = reinterpret_cast<const Listing*>(file->fh);
    std::string buffer(size, '\0');
    size_t used = 0;
    for (auto index = static_cast<size_t>(std::max<off_t>(0, offset)); index < listing->names.size(); ++index) {
        const std::string& name = listing->names[index];
        struct stat status {};
        // The number the kernel knows the name by, so that `ls -i` agrees with `stat`.
        status.st_ino = index == 0   ? node
                        : index == 1 ? kUnknownNode
                                     : session.nodes.child(node, name).value_or(kUnknownNode);
        const size_t needed = fuse_add_direntry(request, buffer.data() + used, size - used, name.c_str(), &status,
                                                static_cast<off_t>(index + 1));
        if (needed > size - used)
            break;
        used += needed;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void opReleasedir(fuse_req_t request, fuse_ino_t, fuse_file_info* file)
{
    delete reinterpret_cast<Listing*>(file->fh);
    fuse_reply_err(request, 0);
}

void opStatfs(fuse_req_t request, fuse_ino_t node)
{
    Request call(request);
    Error error;
    const std::string path = pathOf(call.session, node).value_or("/");
    auto attributes = call.delegate().attributesOfFileSystemForPath(call.call, path, &error);
    if (!attributes) {
        fuse_reply_err(request, failure(error, EIO));
        return;
    }
    constexpr unsigned long kBlockSize = 4096;
    struct statvfs status {};
    status.f_bsize = kBlockSize;
    status.f_frsize = kBlockSize;
    status.f_blocks = static_cast<fsblkcnt_t>(std::max<int64_t>(0, attributes->size) / kBlockSize);
    status.f_bfree = static_cast<fsblkcnt_t>(std::max<int64_t>(0, attributes->freeSize) / kBlockSize);
    status.f_bavail = status.f_bfree;
    status.f_namemax = kMaximumNameLength;
    fuse_reply_statfs(request, &status);
}

// --- extended attributes ---

// Answers by the size rules of getxattr(2) and listxattr(2).
void replyAttributeBuffer(fuse_req_t request, const std::string& value, size_t size)
{
    if (value.size() > kMaximumAttributeSize) {
        fuse_reply_err(request, E2BIG);
        return;
    }
    if (size == 0) {
        fuse_reply_xattr(request, value.size());
        return;
    }
    if (size < value.size()) {
        fuse_reply_err(request, ERANGE);
        return;
    }
    fuse_reply_buf(request, value.data(), value.size());
}

bool isUserNamespaceAlias(const UserFileSystem::Options& options, const std::string& name, std::string* bareName)
{
    if (!name.starts_with(kUserNamespace))
        return false;
    std::string bare = name.substr(std::strlen(kUserNamespace));
    if (std::find(options.userNamespaceAliases.begin(), options.userNamespaceAliases.end(), bare) ==
        options.userNamespaceAliases.end())
        return false;
    *bareName = std::move(bare);
    return true;
}

void opGetxattr(fuse_req_t request, fuse_ino_t node, const char* name, size_t size)
{
    Request call(request);
    auto path = call.pathOf(node);
    if (!path)
        return;
    Error error;
    const std::string attributeName = name;
    std::optional<std::string> value;
    // "user.<name>" of a computed attribute is answered as the bare name; when that has no
    // value the client's own value under the full name is asked for.
    if (std::string bareName; isUserNamespaceAlias(call.session.options, attributeName, &bareName)) {
        value = call.delegate().valueOfExtendedAttribute(call.call, bareName, *path, 0, &error);
        if (!value && error.domain.empty())
            value = call.delegate().valueOfExtendedAttribute(call.call, attributeName, *path, 0, &error);
    } else {
        value = call.delegate().valueOfExtendedAttribute(call.call, attributeName, *path, 0, &error);
    }
    if (!value) {
        fuse_reply_err(request, failure(error, ENODATA));
        return;
    }
    replyAttributeBuffer(request, *value, size);
}

void opListxattr(fuse_req_t request, fuse_ino_t node, size_t size)
{
    Request call(request);
    auto path = call.pathOf(node);
    if (!path)
        return;
    Error error;
    auto names = call.delegate().extendedAttributesOfItemAtPath(call.call, *path, &error);
    if (!names && !error.domain.empty()) {
        fuse_reply_err(request, failure(error, ENODATA));
        return;
    }
    std::string list;
    for (const auto& attributeName : names.value_or(std::vector<std::string>{})) {
        if (attributeName.empty() || attributeName.find('\0') != std::string::npos)
            continue;
        list.append(attributeName);
        list.push_back('\0');
    }
    replyAttributeBuffer(request, list, size);
}

void opSetxattr(fuse_req_t request, fuse_ino_t node, const char* name, const char* value, size_t size, int flags)
{
    Request call(request);
    auto path = call.pathOf(node);
    if (!path)
        return;
    Error error;
    if (!call.delegate().setExtendedAttribute(call.call, name, *path, std::string(value, size), 0, flags, &error)) {
        fuse_reply_err(request, failure(error, ENOTSUP));
        return;
    }
    fuse_reply_err(request, 0);
}

void opRemovexattr(fuse_req_t request, fuse_ino_t node, const char* name)
{
    Request call(request);
    auto path = call.pathOf(node);
    if (!path)
        return;
    Error error;
    if (!call.delegate().removeExtendedAttribute(call.call, name, *path, &error)) {
        fuse_reply_err(request, failure(error, ENODATA));
        return;
    }
    fuse_reply_err(request, 0);
}

// --- life cycle ---

void opInit(void* userData, fuse_conn_info* connection)
{
    auto* session = static_cast<Session*>(userData);
    // Every write must reach the delegate when it happens: pending sizes and the drive's
    // activity stamp are kept there.
    connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    session->mounted = true;
    QV_LOG_INFO(kLogContextVFS, "Drive connected at {}", session->anonymized(session->mountPath));
    if (session->didMount)
        session->didMount(session->mountPath);
}

fuse_lowlevel_ops makeOperations()
{
    fuse_lowlevel_ops operations{};
    operations.init = opInit;
    operations.lookup = opLookup;
    operations.forget = opForget;
    operations.forget_multi = opForgetMany;
    operations.getattr = opGetattr;
    operations.setattr = opSetattr;
    operations.mknod = opMknod;
    operations.mkdir = opMkdir;
    operations.unlink = opUnlink;
    operations.rmdir = opRmdir;
    operations.symlink = opSymlink;
    operations.rename = opRename;
    operations.link = opLink;
    operations.open = opOpen;
    operations.read = opRead;
    operations.write = opWrite;
    operations.flush = opFlush;
    operations.release = opRelease;
    operations.fsync = opFsync;
    operations.opendir = opOpendir;
    operations.readdir = opReaddir;
    operations.releasedir = opReleasedir;
    operations.statfs = opStatfs;
    operations.setxattr = opSetxattr;
    operations.getxattr = opGetxattr;
    operations.listxattr = opListxattr;
    operations.removexattr = opRemovexattr;
    operations.create = opCreate;
    operations.fallocate = opFallocate;
    return operations;
}

}  // namespace

const fuse_lowlevel_ops& userFileSystemOperations()
{
    static const fuse_lowlevel_ops operations = makeOperations();
    return operations;
}

}  // namespace quorvia
