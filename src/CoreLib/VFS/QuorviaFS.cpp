/*
 * Turns the drive's file system calls into calls on a chain of path handlers. For most calls by
 * path, the name is checked as UTF-8 and decomposed, then the first handler that claims it does
 * the work; opening a file and work on open files go straight to the last handler. The handler
 * list is the state these calls share, built on first use and unchanged afterwards. Results come
 * back as the handler gave them, and many refused changes are logged on the way. A move adds steps
 * of its own: it may test the target first, and it refreshes the conflict copies afterwards.
 */
#include "CoreLib/VFS/QuorviaFS.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/VFS/PathHandlers/PHCollections.h"
#include "CoreLib/VFS/PathHandlers/PHFilter.h"
#include "CoreLib/VFS/PathHandlers/PHFoldersAndDocuments.h"
#include "CoreLib/VFS/PathHandlers/PHRoot.h"
#include "CoreLib/VFS/PathHandlers/PHTenants.h"
#include "CoreLib/VFS/VFS.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/UserFileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <cstring>
#include <string_view>
#include <unicode/utf8.h>

namespace quorvia {

namespace {

// What the drive says it holds when the data directory cannot be measured.
constexpr int64_t kDriveSize = 10737418240;

// Answers false even when the caller wants no error, so that a refusal can be written as one
// return statement.
bool fail(Error* error, int code)
{
    if (error)
        *error = errorWithPOSIXCode(code);
    return false;
}

// Wording for the codes a drive refusal commonly carries, used when the handler gave no message;
// other codes get the system's text.
std::string reasonForCode(long code)
{
    switch (code) {
    case EPERM: return "this level of the drive does not allow it";
    case EACCES: return "the mirror forbids it";
    case ENOENT: return "no such item";
    case EEXIST: return "an item of that name is already there";
    case ENOTEMPTY: return "the folder is not empty";
    case EILSEQ: return "the name is not valid UTF-8";
    default: return std::strerror(static_cast<int>(code));
    }
}

// Every refused change is logged once, here, with what was refused and why; a level that knows
// more puts its reason into the error's message.
void logRefusal(std::string_view what, const std::string& path, const Error* error)
{
    // Without a filled-in error there is no reason to tell, so only the operation and the path are
    // logged.
    if (!error || error->domain.empty()) {
        QV_LOG_WARN(kLogContextVFS, "Refused to {} {}", what, X(path));
        return;
    }
    // Codes of another domain are not errno values and must not reach the lookups below; the error
    // describes itself instead.
    if (error->domain != kPOSIXErrorDomain) {
        QV_LOG_WARN(kLogContextVFS, "Refused to {} {}: {}", what, X(path), error->description());
        return;
    }
    // A call from the main thread was logged as the fault it is.
    if (error->code == EDEADLK)
        return;
    // Gives the symbol, such as EPERM, or null for a number it does not know, hence the "?". A
    // refusal with EPERM and no message ends in "this level of the drive does not allow it
    // (EPERM)".
    const char* name = strerrorname_np(static_cast<int>(error->code));
    QV_LOG_WARN(kLogContextVFS, "Refused to {} {}: {} ({})", what, X(path),
                error->message.empty() ? reasonForCode(error->code) : error->message, name ? name : "?");
}

// Empty text is valid.
bool isValidUTF8(const std::string& text)
{
    int32_t offset = 0;
    auto length = static_cast<int32_t>(text.size());
    while (offset < length) {
        UChar32 c;
        // Reads one code point and moves the offset past it; an ill-formed sequence makes c
        // negative. For the bytes 61 FF the first round reads "a" and the second fails.
        U8_NEXT(text.data(), offset, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

}  // namespace

// Only keeps the reference, so the drive object must outlive this one; the handlers are made
// later, by the first call that needs them.
QuorviaFS::QuorviaFS(VFS& vfs) : vfs_(vfs) {}
QuorviaFS::~QuorviaFS() = default;

// Calls can arrive on several threads at once: call_once lets one build the list while the others
// wait, and after that it is only read.
const std::vector<std::unique_ptr<PathHandler>>& QuorviaFS::pathHandlers()
{
    std::call_once(once_, [this] {
        // The order is the order of asking. The filter comes first, so it can claim a path before
        // any level of the tree sees it, and the folders and documents handler must stay last,
        // since foldersAndDocuments() takes the back of the list.
        pathHandlers_.push_back(std::make_unique<PHFilter>(vfs_));
        pathHandlers_.push_back(std::make_unique<PHRoot>(vfs_));
        pathHandlers_.push_back(std::make_unique<PHTenants>(vfs_));
        pathHandlers_.push_back(std::make_unique<PHCollections>(vfs_));
        pathHandlers_.push_back(std::make_unique<PHFoldersAndDocuments>(vfs_));
    });
    return pathHandlers_;
}

PHFoldersAndDocuments& QuorviaFS::foldersAndDocuments()
{
    // The cast is unchecked: it holds only because the last handler pushed is of this type.
    return static_cast<PHFoldersAndDocuments&>(*pathHandlers().back());
}

// Gives the one spelling under which handlers see a name, or nothing when the bytes are not valid
// UTF-8.
std::optional<std::string> QuorviaFS::normalizedPath(const std::string& path)
{
    if (!isValidUTF8(path))
        return std::nullopt;
    // Decomposition leaves plain ASCII as it is, so such paths skip it. The cast matters where
    // char is signed: the byte C3 of an "é" would be negative there and pass as smaller than 0x80.
    bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii)
        return path;
    // If decomposition gives no result, the path is used as it came, since its UTF-8 has already
    // been checked.
    return StringUtil::decomposed(path).value_or(path);
}

// The first handler to claim the path wins, even if a later one would claim it too; null when none
// does.
PathHandler* QuorviaFS::handlerForPath(const std::string& path)
{
    for (const auto& handler : pathHandlers())
        if (handler->shouldHandlePath(path))
            return handler.get();
    return nullptr;
}

// Declares two locals in the calling function and returns from it on failure, so it needs a
// parameter named error in scope and cannot be the body of an if without braces. The failure
// argument is what that function returns: false, nullopt, or -1 for a write. The reference stays
// valid to the end of the function, because the optional it points into lives there too.
#define QV_NORMALIZE(variable, raw, failure)  \
    auto variable##Normalized = normalizedPath(raw); \
    if (!variable##Normalized) {                  \
        fail(error, EILSEQ);                      \
        return failure;                           \
    }                                             \
    const std::string& variable = *variable##Normalized

bool QuorviaFS::moveItemAtPath(const UserFileSystemCall& call, const std::string& rawSource,
                               const std::string& rawDestination, ReplaceMode mode,
                               Error* error)
{
    // Both names are settled before anything is looked up, so an invalid destination refuses the
    // move with nothing touched.
    QV_NORMALIZE(source, rawSource, false);
    QV_NORMALIZE(destination, rawDestination, false);
    QV_LOG_INFO(kLogContextVFS, "moveItemAtPath: {} toPath: {}", X(source), X(destination));
    // The source's handler carries out the whole change, also when the destination belongs to
    // another level; judging that destination is its task.
    auto* handler = handlerForPath(source);
    if (!handler)
        return fail(error, EPERM);
    if (mode == ReplaceMode::NoReplace) {
        // Finding nothing at the target is the good outcome here, so errors of these probes are
        // kept out of the caller's error.
        Error ignored;
        auto* target = handlerForPath(destination);
        // Any attributes at all mean that the name is in use. The null handle makes this a lookup
        // by path alone.
        bool taken = target && target->attributesOfItemAtPath(call, destination, nullptr, &ignored);
        // The kernel refuses the names it knows; names the drive hides are the mirror's. A name
        // a person removed is free at once for their own programs (a save renames its temporary
        // there while the delete still waits); the drive's echoes of server changes keep off it.
        if (auto* node = dynamic_cast<PHNode*>(target); !taken && node)
            taken = node->mirrorHasItemAtPath(call, destination, &ignored);
        if (taken) {
            fail(error, EEXIST);
            logRefusal(fmt::format("move without replacing to {}", X(destination)), source, error);
            return false;
        }
    }
    // The same parent folder makes it a rename, a different one a move: /A/x.txt to /A/y.txt is a
    // rename, /A/x.txt to /A/B/x.txt a move, though the name stays the same.
    bool renamed = PathUtil::stringByDeletingLastPathComponent(source) == PathUtil::stringByDeletingLastPathComponent(destination);
    bool result = renamed ? handler->renameItemAtPath(call, source, destination, error)
                          : handler->moveItemAtPath(call, source, destination, error);
    if (!result) {
        logRefusal(fmt::format("{} to {}", renamed ? "rename" : "move", X(destination)), source, error);
        return false;
    }
    // Conflict copies stand beside their files: they follow a move of a file or of a folder.
    mainQueue().async([drive = vfs_.weak_from_this()] {
        // This runs later on the main queue, when the drive may be gone; the weak reference keeps
        // the job from prolonging its life. The caller does not wait for it.
        if (auto vfs = drive.lock(); vfs && vfs->hasConflicts())
            vfs->resetConflictFusePaths();
    });
    return true;
}

bool QuorviaFS::removeDirectoryAtPath(const UserFileSystemCall& call, const std::string& raw, Error* error)
{
    QV_NORMALIZE(path, raw, false);
    QV_LOG_INFO(kLogContextVFS, "removeDirectoryAtPath: {}, invoked-by-client: {}", X(path),
                call.callerIsThisProcess() ? "YES" : "NO");
    // The handler decides whether the folder may go, including whether it must be empty; here its
    // answer is only logged and passed on.
    bool result = handlerForPath(path)->removeDirectoryAtPath(call, path, error);
    if (!result)
        logRefusal("remove the folder", path, error);
    QV_LOG_INFO(kLogContextVFS, "ret = {}", result ? 1 : 0);
    return result;
}

bool QuorviaFS::removeItemAtPath(const UserFileSystemCall& call, const std::string& raw, Error* error)
{
    QV_NORMALIZE(path, raw, false);
    QV_LOG_INFO(kLogContextVFS, "removeItemAtPath: {}, invoked-by-client: {}", X(path),
                call.callerIsThisProcess() ? "YES" : "NO");
    bool result = handlerForPath(path)->removeItemAtPath(call, path, error);
    if (!result)
        logRefusal("remove", path, error);
    QV_LOG_INFO(kLogContextVFS, "ret = {}", result ? 1 : 0);
    return result;
}

bool QuorviaFS::createDirectoryAtPath(const UserFileSystemCall& call, const std::string& raw,
                                      const FileAttributes& attributes, Error* error)
{
    QV_NORMALIZE(path, raw, false);
    QV_LOG_INFO(kLogContextVFS, "createDirectoryAtPath: {}", X(path));
    // The attributes are handed over as the caller gave them; the handler decides what becomes of
    // them.
    bool result = handlerForPath(path)->createDirectoryAtPath(call, path, attributes, error);
    if (!result)
        logRefusal("create the folder", path, error);
    QV_LOG_INFO(kLogContextVFS, "ret = {}", result ? 1 : 0);
    return result;
}

bool QuorviaFS::createFileAtPath(const UserFileSystemCall& call, const std::string& raw,
                                 const FileAttributes& attributes, int flags,
                                 UserFileSystemHandle* userData, Error* error)
{
    QV_NORMALIZE(path, raw, false);
    QV_LOG_INFO(kLogContextVFS, "createFileAtPath: {}", X(path));
    // The handler receives the caller's handle slot, through which a newly created file can be
    // tied to later reads, writes and the release.
    bool result = handlerForPath(path)->createFileAtPath(call, path, attributes, flags, userData, error);
    if (!result)
        logRefusal("create the file", path, error);
    QV_LOG_INFO(kLogContextVFS, "ret = {}", result ? 1 : 0);
    return result;
}

bool QuorviaFS::openFileAtPath(const UserFileSystemCall& call, const std::string& raw, int mode,
                               UserFileSystemHandle* userData, Error* error)
{
    QV_NORMALIZE(path, raw, false);
    QV_LOG_INFO(kLogContextVFS, "openFileAtPath: {}", X(path));
    // Opening skips the search through the handlers, so a path that another level would claim is
    // also put to this one, which has to refuse it itself.
    bool result = foldersAndDocuments().openFileAtPath(call, path, mode, userData, error);
    // The access mode is a small number within the flags, and O_RDONLY is 0, so it has to be
    // masked out and compared, not tested as a bit. O_RDWR therefore logs as "open for writing".
    if (!result)
        logRefusal((mode & O_ACCMODE) == O_RDONLY ? "open" : "open for writing", path, error);
    QV_LOG_INFO(kLogContextVFS, "ret = {}", result ? 1 : 0);
    return result;
}

bool QuorviaFS::flushFileAtPath(const UserFileSystemCall& call, const std::string& raw, UserFileSystemHandle userData,
                                Error* error)
{
    // A name that is not valid UTF-8 is passed on unchanged rather than refused: the handle goes
    // along, and a close should not fail over spelling.
    auto path = normalizedPath(raw).value_or(raw);
    return foldersAndDocuments().flushFileAtPath(call, path, userData, error);
}

void QuorviaFS::releaseFileAtPath(const UserFileSystemCall& call, const std::string& raw, UserFileSystemHandle userData)
{
    // A release has no way to report failure, so it must reach the handler whatever the name looks
    // like.
    auto path = normalizedPath(raw).value_or(raw);
    QV_LOG_INFO(kLogContextVFS, "releaseFileAtPath: {}, {}", X(path), userData);
    foldersAndDocuments().releaseFileAtPath(call, path, userData);
}

int64_t QuorviaFS::readFileAtPath(const UserFileSystemCall& call, const std::string& raw, UserFileSystemHandle userData,
                                  char* buffer, uint64_t size,
                                  int64_t offset, Error* error)
{
    // The path goes on as received, with no UTF-8 check or decomposition, and the handle goes with
    // it.
    return foldersAndDocuments().readFileAtPath(call, raw, userData, buffer, size, offset, error);
}

int64_t QuorviaFS::writeFileAtPath(const UserFileSystemCall& call, const std::string& raw,
                                   UserFileSystemHandle userData, const char* buffer,
                                   uint64_t size, int64_t offset, Error* error)
{
    // The result is a byte count, so a refused name answers -1; 0 would read as a write of
    // nothing.
    QV_NORMALIZE(path, raw, -1);
    QV_LOG_DEBUG(kLogContextVFS, "writeFileAtPath: {}, size: {}, offset: {}", X(path), size, offset);
    return foldersAndDocuments().writeFileAtPath(call, path, userData, buffer, size, offset, error);
}

bool QuorviaFS::synchronizeFileAtPath(const UserFileSystemCall& call, const std::string& path,
                                      UserFileSystemHandle userData, bool dataOnly,
                                      Error* error)
{
    // The path is passed on unchanged here too, next to the handle of the open file.
    return foldersAndDocuments().synchronizeFileAtPath(call, path, userData, dataOnly, error);
}

bool QuorviaFS::preallocateFileAtPath(const UserFileSystemCall&, const std::string& path, UserFileSystemHandle, int,
                                      int64_t, int64_t, Error*)
{
    // No space is set aside and no handler is asked.
    QV_LOG_INFO(kLogContextVFS, "preallocateFileAtPath: {}", X(path));
    return false;
}

std::optional<std::vector<std::string>> QuorviaFS::contentsOfDirectoryAtPath(const UserFileSystemCall& call,
                                                                             const std::string& raw, Error* error)
{
    QV_NORMALIZE(path, raw, std::nullopt);
    // Listing asks a different question from the other calls: the level that supplies a folder's
    // contents need not be the one that answers for the folder itself. The first to accept
    // decides, even if it then returns nothing.
    for (const auto& handler : pathHandlers())
        if (handler->shouldHandleContentForPath(path))
            return handler->contentsOfDirectoryAtPath(call, path, error);
    return std::nullopt;
}

std::optional<FileSystemAttributes> QuorviaFS::attributesOfFileSystemForPath(const UserFileSystemCall&,
                                                                             const std::string&, Error*)
{
    // Written files land in the data directory: the drive has the room of the disk holding it,
    // so that a copy that does not fit is refused before it starts, and one that fits is taken.
    auto context = ServiceRegistry::shared().context();
    auto data = context ? context->dataDirectoryURL() : std::nullopt;
    struct statvfs disk {};
    // Without a data directory or a measurement, size and free space are both given as 10 × 1024³
    // = 10737418240 bytes.
    if (!data || ::statvfs(data->c_str(), &disk) != 0)
        return FileSystemAttributes{kDriveSize, kDriveSize};
    // Block counts are in units of f_frsize; f_bsize stands in when that is 0. With 1000 blocks,
    // 250 of them available, and a unit of 4096, the drive reports 4096000 and 1024000 bytes.
    // f_bavail leaves out blocks reserved for privileged users, which a normal copy could not
    // fill.
    const auto unit = static_cast<int64_t>(disk.f_frsize ? disk.f_frsize : disk.f_bsize);
    return FileSystemAttributes{static_cast<int64_t>(disk.f_blocks) * unit, static_cast<int64_t>(disk.f_bavail) * unit};
}

std::optional<FileAttributes> QuorviaFS::attributesOfItemAtPath(const UserFileSystemCall& call, const std::string& raw,
                                                                const UserFileSystemHandle* userData, Error* error)
{
    QV_NORMALIZE(path, raw, std::nullopt);
    // The handle may be null, as in the target test of a move; then the path alone identifies the
    // item. A failed lookup is an everyday answer and is not logged as a refusal.
    return handlerForPath(path)->attributesOfItemAtPath(call, path, userData, error);
}

bool QuorviaFS::setAttributes(const UserFileSystemCall& call, const FileAttributes& attributes, const std::string& raw,
                              const UserFileSystemHandle* userData, Error* error)
{
    QV_NORMALIZE(path, raw, false);
    QV_LOG_INFO(kLogContextVFS, "setAttributes: {} atPath: {}", attributes.description(), X(path));
    // The description of the attributes also goes into the refusal, so the log tells which change
    // was turned down.
    bool result = handlerForPath(path)->setAttributes(call, attributes, path, userData, error);
    if (!result)
        logRefusal("change " + attributes.description() + " of", path, error);
    QV_LOG_INFO(kLogContextVFS, "ret = {}", result ? 1 : 0);
    return result;
}

std::optional<FileAttributes> QuorviaFS::attributesOfOpenFile(const UserFileSystemCall& call,
                                                              UserFileSystemHandle userData, Error* error)
{
    // There is no path to choose a handler by, so the handle alone leads to the file.
    return foldersAndDocuments().attributesOfOpenFile(call, userData, error);
}

bool QuorviaFS::setAttributesOfOpenFile(const UserFileSystemCall& call, const FileAttributes& attributes,
                                        UserFileSystemHandle userData, Error* error)
{
    QV_LOG_INFO(kLogContextVFS, "setAttributes: {} of a removed open file, {}", attributes.description(), userData);
    bool result = foldersAndDocuments().setAttributesOfOpenFile(call, attributes, userData, error);
    // A removed file has no path left to name, so a fixed phrase takes its place in the log.
    if (!result)
        logRefusal("change " + attributes.description() + " of", "a removed open file", error);
    return result;
}

std::optional<std::vector<std::string>> QuorviaFS::extendedAttributesOfItemAtPath(const UserFileSystemCall& call,
                                                                                  const std::string& raw, Error* error)
{
    QV_NORMALIZE(path, raw, std::nullopt);
    return handlerForPath(path)->extendedAttributesOfItemAtPath(call, path, error);
}

std::optional<std::string> QuorviaFS::valueOfExtendedAttribute(const UserFileSystemCall& call, const std::string& name,
                                                               const std::string& raw,
                                                               int64_t position, Error* error)
{
    QV_NORMALIZE(path, raw, std::nullopt);
    // Only the path is normalized; the attribute's name goes to the handler byte for byte.
    return handlerForPath(path)->valueOfExtendedAttribute(call, name, path, position, error);
}

bool QuorviaFS::setExtendedAttribute(const UserFileSystemCall& call, const std::string& name, const std::string& raw,
                                     const std::string& value,
                                     int64_t position, int options, Error* error)
{
    QV_NORMALIZE(path, raw, false);
    // The value is passed on unread, and the position and options are left for the handler to
    // interpret.
    return handlerForPath(path)->setExtendedAttribute(call, name, path, value, position, options, error);
}

bool QuorviaFS::removeExtendedAttribute(const UserFileSystemCall& call, const std::string& name, const std::string& raw,
                                        Error* error)
{
    QV_NORMALIZE(path, raw, false);
    QV_LOG_INFO(kLogContextVFS, "removeExtendedAttributeOfItemAtPath: {}, {}", name, X(path));
    // Whether the attribute exists and may be removed is the handler's decision; its answer is
    // returned unchanged.
    bool result = handlerForPath(path)->removeExtendedAttribute(call, name, path, error);
    QV_LOG_INFO(kLogContextVFS, "ret = {}", result ? 1 : 0);
    return result;
}

}  // namespace quorvia
