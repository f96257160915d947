/*
 * Deletes stored data without leaving a given root folder. The removals go through
 * removeItemInside(), which first compares the names, then opens the folders down to the item one
 * by one without following links, and lets removeAt() delete the last component with its contents.
 * deleteAll() and deleteAllBut() apply this to the data directory; after deleting they clear the
 * cached paths, let the logger reopen its file and synchronize the user defaults, in that order.
 */
#include "CoreLib/Base/DeleteUtil.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Logger.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/FileDescriptor.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvia {

namespace {

void setPosixError(Error* error, int code, const std::string& what)
{
    // A null `error` means that the caller wants no details.
    if (error)
        *error = Error{kPOSIXErrorDomain, code, what + ": " + std::strerror(code), {}};
}


// Removes the entry `name` of the open folder `parent`: a folder with its contents, anything
// else (links included) by unlinking it. Never follows a link.
int removeAt(int parent, const char* name)
{
    struct stat info {};
    // Returns 0 or an errno code. An entry that is already gone counts as removed, here and at
    // both unlinkat() calls.
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    // The entry was examined without following links, so a link to a folder lands here and only
    // the link goes.
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    FileDescriptor folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        return errno;
    DIR* listing = ::fdopendir(folder.get());
    if (!listing)
        return errno;
    folder.release();  // owned by the listing now
    int failure = 0;
    while (struct dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // The first failure is remembered while the loop goes on, so that as much as possible is
        // deleted. The folder itself is then left, as it is not empty.
        if (int code = removeAt(::dirfd(listing), entry->d_name); code && !failure)
            failure = code;
    }
    ::closedir(listing);
    if (failure)
        return failure;
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

std::optional<std::filesystem::path> dataDirectory()
{
    return ServiceRegistry::shared().context()->dataDirectoryURL();
}

}  // namespace

bool DeleteUtil::removeItemInside(const std::filesystem::path& item, const std::filesystem::path& root, Error* error)
{
    const auto target = item.lexically_normal();
    const auto base = root.lexically_normal();
    // For root /d/app, the item /d/app/t1/db gives "t1/db" and is accepted. /d/other gives
    // "../other" and the root itself gives ".", and both are refused before anything is touched.
    auto relative = target.lexically_relative(base);
    bool inside = target.is_absolute() && base.is_absolute() && !relative.empty() && relative != ".";
    for (const auto& component : relative)
        if (component == ".." || component == ".")
            inside = false;
    if (!inside) {
        setPosixError(error, EPERM, "refusing to remove " + target.string() + " outside " + base.string());
        return false;
    }
    // The root may itself be reached through links; below it none is followed.
    FileDescriptor folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        // Without the root the item cannot exist either, which counts as success.
        if (errno == ENOENT)
            return true;
        setPosixError(error, errno, base.string());
        return false;
    }
    std::vector<std::string> components;
    // A trailing slash yields an empty last component; dropping it makes back() the name of the
    // item.
    for (const auto& component : relative)
        if (!component.empty())
            components.push_back(component.string());
    // Opens every component but the last: for t1/db/x it opens t1, then db in it, and leaves x to
    // removeAt(). Each name is looked up in the folder already open, and a link on the way makes
    // the call fail.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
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

bool DeleteUtil::removeDataItem(const std::filesystem::path& item, Error* error)
{
    auto root = dataDirectory();
    if (!root) {
        setPosixError(error, ENOENT, "no data directory");
        return false;
    }
    // The data directory itself is refused here, since removeItemInside() accepts only what lies
    // below the root.
    return removeItemInside(item, *root, error);
}

void DeleteUtil::deleteAll()
{
    auto context = ServiceRegistry::shared().context();
    auto root = context->dataDirectoryURL();
    if (root) {
        Error error;
        // The parent serves as the root because an item equal to its root is refused. A failure is
        // only logged, and the steps below still run.
        if (!removeItemInside(*root, root->parent_path(), &error))
            QV_LOG_ERROR(kLogContextCore, "Error deleting contents folder: {}", error.description());
    }
    // Must follow the removal, as the cached paths name folders that may be gone now.
    context->clearPathsCache();
    // The log was inside: it goes on in a new file at the same place.
    Logger::reopenIfRemoved();
    if (auto defaults = UserDefaults::standard())
        defaults->synchronize();
}

namespace {

namespace fs = std::filesystem;

// Whether `item` is `folder` or lies below it, by the names alone.
bool isWithin(const fs::path& item, const fs::path& folder)
{
    auto at = item.begin();
    // Compares whole components, so /d/ab is not within /d/a, as it would be by comparing
    // characters. An item equal to the folder counts as within. Both paths should be normalized.
    for (const auto& part : folder) {
        if (part.empty())
            continue;
        if (at == item.end() || *at != part)
            return false;
        ++at;
    }
    return true;
}

// Removes what `folder` holds but the spared items and the folders above them.
void removeAllBut(const fs::path& folder, const fs::path& root, const std::vector<fs::path>& spared)
{
    // The entries are collected first, so that the deletions do not change a folder still being
    // listed.
    std::error_code error;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path().lexically_normal());
    // With /d/t1/a spared, the entry /d/t1 lies above it and is entered, /d/t1/a is skipped, and
    // /d/t2 is removed whole.
    for (const auto& entry : entries) {
        if (std::any_of(spared.begin(), spared.end(), [&](const auto& kept) { return isWithin(entry, kept); }))
            continue;
        std::error_code ignored;
        const bool above = std::any_of(spared.begin(), spared.end(), [&](const auto& kept) { return isWithin(kept, entry); });
        // symlink_status() looks at the entry itself, so a link to a folder is not entered.
        if (above && fs::is_directory(fs::symlink_status(entry, ignored))) {
            removeAllBut(entry, root, spared);
            continue;
        }
        Error failure;
        if (!DeleteUtil::removeItemInside(entry, root, &failure))
            QV_LOG_ERROR(kLogContextCore, "Error deleting {}: {}", X(entry.filename().string()), failure.description());
    }
}

}  // namespace

void DeleteUtil::deleteAllBut(const std::vector<std::filesystem::path>& spared)
{
    auto context = ServiceRegistry::shared().context();
    auto root = context->dataDirectoryURL();
    std::vector<fs::path> inside;
    // Items outside the data directory need no sparing, because nothing there is deleted. Without
    // a root the list stays empty, so the code after the next check can rely on having one.
    for (const auto& item : spared)
        if (root && isWithin(item.lexically_normal(), root->lexically_normal()))
            inside.push_back(item.lexically_normal());
    if (inside.empty()) {
        deleteAll();
        return;
    }
    // Sparing the directory itself spares all its contents, so this returns with nothing deleted
    // and the cached paths kept.
    if (std::any_of(inside.begin(), inside.end(), [&](const auto& item) { return item == root->lexically_normal(); })) {
        QV_LOG_ERROR(kLogContextCore, "The data directory {} stays: it holds what could not be set aside.",
                     X(root->string()));
        return;
    }
    QV_LOG_INFO(kLogContextCore, "Deleting the data directory but {} item(s) the service has not got.", inside.size());
    // Unlike deleteAll(), this leaves the data directory itself in place.
    removeAllBut(root->lexically_normal(), root->lexically_normal(), inside);
    context->clearPathsCache();
    Logger::reopenIfRemoved();
    if (auto defaults = UserDefaults::standard())
        defaults->synchronize();
}

void DeleteUtil::deleteDatabaseForTenant(const std::string& tenantID)
{
    auto context = ServiceRegistry::shared().context();
    auto folder = context->dataDirectoryURLForTenant(tenantID);
    Error error;
    // Without a folder removeDataItem() is not called and `error` stays unset, so the message
    // below uses its own text for that case.
    bool removed = folder && removeDataItem(*folder, &error);
    context->clearPathsCache();
    if (!removed)
        QV_LOG_ERROR(kLogContextCore, "Error deleting DB for tenant {}: {}", X(tenantID),
                     folder ? error.description() : std::string("no tenant folder"));
}

}  // namespace quorvia
