/*
 * Removes stored data from disk: the whole data directory, one tenant's folder, or downloaded
 * content that is no longer needed. The first two pass through removeItemInside, which checks the
 * path as text and then walks down from the open root by descriptor, without following links below
 * it. Orphan removal instead asks the tenants' records and the content's own mark, leaves the
 * deleting to ContentKeeper, then updates the affected records and saves them. The remove methods
 * here report failure to their caller, while the delete methods only log it.
 */
#include "CoreLib/Persistence/DeleteUtil.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Logger.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/ContextStoreAdditions.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/FileDescriptor.h"
#include "Platform/Log.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/UserDefaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace quorvia {

namespace {

void setPosixError(Error* error, int code, const std::string& what)
{
    if (error)
        *error = Error{kPOSIXErrorDomain, code, what + ": " + std::strerror(code), {}};
}


// Removes the entry `name` of the open folder `parent`: a folder with its contents, anything
// else (links included) by unlinking it. Never follows a link.
int removeAt(int parent, const char* name)
{
    // Looks at the entry itself, so a link to a folder is not taken for a folder and only the link
    // is unlinked.
    struct stat info {};
    // An entry that is already gone counts as success, here and in both unlink calls below.
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    // O_NOFOLLOW repeats the check because the entry could be replaced by a link between the
    // fstatat and this open.
    FileDescriptor folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        return errno;
    DIR* listing = ::fdopendir(folder.get());
    if (!listing)
        return errno;
    // closedir will close the descriptor, so keeping ownership here would close it twice. If
    // fdopendir failed, the FileDescriptor still owns it.
    folder.release();  // owned by the listing now
    int failure = 0;
    while (struct dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // The first error is kept and the loop goes on. If the second of three entries fails, the
        // first and third are still removed and the second's code is returned.
        if (int code = removeAt(::dirfd(listing), entry->d_name); code && !failure)
            failure = code;
    }
    ::closedir(listing);
    // Removing the folder now would fail because it is not empty, and that error would hide the
    // real cause.
    if (failure)
        return failure;
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

std::optional<std::filesystem::path> dataDirectory()
{
    return ServiceRegistry::shared().context()->dataDirectoryURL();
}

}  // namespace

// The item must lie strictly below the root, and both must be absolute. With root /data, the item
// /data/a/../b becomes "b" and is accepted, /data/../etc becomes "../etc" and is refused, and
// /data itself becomes "." and is refused. An item that does not exist counts as removed.
bool DeleteUtil::removeItemInside(const std::filesystem::path& item, const std::filesystem::path& root, Error* error)
{
    const auto target = item.lexically_normal();
    const auto base = root.lexically_normal();
    auto relative = target.lexically_relative(base);
    bool inside = target.is_absolute() && base.is_absolute() && !relative.empty() && relative != ".";
    for (const auto& component : relative)
        if (component == ".." || component == ".")
            inside = false;
    if (!inside) {
        setPosixError(error, EPERM, "refusing to remove " + target.string() + " outside " + base.string());
        return false;
    }
    // Opened without O_NOFOLLOW, so the root itself may be a link; the folders below it may not.
    FileDescriptor folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        if (errno == ENOENT)
            return true;
        setPosixError(error, errno, base.string());
        return false;
    }
    std::vector<std::string> components;
    // A trailing slash, as in /data/a/, leaves an empty last component. Dropping it makes "a" the
    // item to remove. The check above ensures at least one component remains, which the call to
    // back() needs.
    for (const auto& component : relative)
        if (!component.empty())
            components.push_back(component.string());
    // Stops one short of the end: for t1/files/x it opens t1, then files, and leaves x to
    // removeAt.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        // Each step opens relative to the folder already held, and a link on the way makes the
        // open fail instead of leading outside the root.
        int next = ::openat(folder.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ENOENT)
                return true;
            setPosixError(error, errno, target.string());
            return false;
        }
        folder.reset(next);
    }
    if (int code = removeAt(folder.get(), components.back().c_str())) {
        setPosixError(error, code, target.string());
        return false;
    }
    return true;
}

// Uses the data directory as the root, so it can remove anything below that directory but not the
// directory itself.
bool DeleteUtil::removeDataItem(const std::filesystem::path& item, Error* error)
{
    auto root = dataDirectory();
    if (!root) {
        setPosixError(error, ENOENT, "no data directory");
        return false;
    }
    return removeItemInside(item, *root, error);
}

void DeleteUtil::deleteAll()
{
    auto context = ServiceRegistry::shared().context();
    auto root = context->dataDirectoryURL();
    if (root) {
        Error error;
        // The parent serves as root because removeItemInside refuses to remove the root it is
        // given.
        if (!removeItemInside(*root, root->parent_path(), &error))
            QV_LOG_ERROR(kLogContextCore, "Error deleting contents folder: {}", error.description());
    }
    // Runs after a failed removal too, since part of the tree may already be gone.
    context->clearPathsCache();
    // The log was inside: it goes on in a new file at the same place.
    Logger::reopenIfRemoved();
    if (auto defaults = UserDefaults::standard())
        defaults->synchronize();
}

void DeleteUtil::deleteDatabaseForTenant(const std::string& tenantID)
{
    auto context = ServiceRegistry::shared().context();
    auto folder = context->dataDirectoryURLForTenant(tenantID);
    Error error;
    // Without a folder nothing is removed and `error` stays empty, which is why the log below
    // supplies its own text. A folder that is already missing counts as removed.
    bool removed = folder && removeDataItem(*folder, &error);
    context->clearPathsCache();
    if (!removed)
        QV_LOG_ERROR(kLogContextCore, "Error deleting DB for tenant {}: {}", X(tenantID),
                     folder ? error.description() : std::string("no tenant folder"));
}

void DeleteUtil::deleteOrphanedDocuments()
{
    QV_LOG_INFO(kLogContextCore, "DeleteUtil.deleteOrphanedDocuments invoked.");
    auto downloads = ServiceRegistry::shared().context()->downloadDirectoryURL();
    std::error_code listingError;
    // Names are collected before anything is removed, so the listing does not run over a folder
    // that is changing.
    std::vector<std::string> names;
    if (downloads) {
        for (std::filesystem::directory_iterator it(*downloads, listingError), end; !listingError && it != end;
             it.increment(listingError)) {
            std::string name = it->path().filename().string();
            if (!name.empty() && name[0] != '.')
                names.push_back(std::move(name));
        }
    } else {
        listingError = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    // A listing that fails midway ends the method before any removal; the partial list is not
    // used.
    if (listingError) {
        QV_LOG_ERROR(kLogContextCore, "Error deleting orphaned documents: {}", listingError.message());
        return;
    }

    std::vector<std::shared_ptr<DAOTenant>> bundles;
    for (const auto& [tenantID, service] : ServiceRegistry::shared().tenants()) {
        auto manager = std::dynamic_pointer_cast<TenantManager>(service);
        // Services that are not a TenantManager, or have no dao yet, add nothing to the record
        // look-ups below.
        if (auto dao = manager ? manager->dao() : nullptr)
            bundles.push_back(std::move(dao));
    }

    std::vector<std::shared_ptr<ManagedObjectContext>> touched;
    for (const auto& name : names) {
        // rfind from position 0 can match only at the start: "ignore_a" is skipped, "my_ignore_a"
        // is not.
        if (name.rfind("ignore_", 0) == 0)
            continue;
        std::shared_ptr<DBDocument> remembered;
        bool keep = false;
        // The first dao that knows the name decides, and the rest are not asked. A document that
        // need not be kept is remembered, so its record can be updated after the removal.
        for (const auto& dao : bundles) {
            auto document = dao->document().findByID(name);
            if (!document)
                continue;
            // Bytes the service has not got, or a side of a conflict, stay whatever is chosen.
            if (document->shouldBeDownloaded() || ContentKeeper::holdsUnsent(*document))
                keep = true;
            else
                remembered = document;
            break;
        }
        if (keep)
            continue;
        // Runs even when a document was found, so a synced file with this ID still keeps the
        // content.
        for (const auto& dao : bundles) {
            auto file = dao->file().findByID(name);
            if (!file)
                continue;
            // A file without a document was made on the drive: this content is its only copy.
            keep = file->synced() || ContentKeeper::holdsUnsent(*file);
            break;
        }
        if (keep)
            continue;
        if (ContentKeeper::folderHoldsUnsent(*downloads / name))
            continue;  // no record names it, but its mark says the bytes are the user's
        if (ContentKeeper::removeFolder(*downloads / name, "orphaned"))
            QV_LOG_INFO(kLogContextCore, "Removed orphaned file data {}", X(name));
        // With the content given up, the record must stop describing a copy on disk: its files go
        // to unsynced and the disk version is cleared.
        if (remembered) {
            for (const auto& file : remembered->files())
                file->setTransferStatus(CurrentSyncStatusUnsynced);
            remembered->setDiskVersion(std::nullopt);
            auto context = remembered->managedObjectContext();
            // Each context is listed once, so five documents from two contexts lead to two saves.
            if (context && std::find(touched.begin(), touched.end(), context) == touched.end())
                touched.push_back(context);
        }
    }
    for (const auto& context : touched) {
        Error error;
        // A failed save is logged and the remaining contexts are still saved.
        if (!saveToPersistentStore(context, &error))
            QV_LOG_ERROR(kLogContextCore, "Error saving to persistent store {}: {}", context->tenantID(), error.description());
    }
}

}  // namespace quorvia
