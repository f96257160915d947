/*
 * Carries out a batch of changes on the mounted drive and keeps the stored records in step with
 * the outcome. The batch starts by marking the records and saving them, then runs the file
 * operations one after another on the drive's queue, where each becomes a system call or a
 * recursive removal. Failures are collected by index and taken back to the main thread, where just
 * those steps lose their markers and are undone before a second save. Records cross between the
 * threads as identifiers, not as pointers.
 */
#include "CoreLib/DataProvider/Root/DriveEcho.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBNode.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/MainQueue.h"
#include "Platform/OwnDriveChange.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/SerialQueue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvia {

namespace {

// Setting and clearing share this one mapping, so a rollback clears the same flag that was set: a
// Move sets timelineMoved to true, and its failure sets it to false. Nothing is saved here;
// callers follow with saveTenantStore.
void setMarker(DBNode& node, DriveEcho::Operation operation, bool value)
{
    switch (operation) {
    case DriveEcho::Operation::CreateDirectory:
        node.setTimelineCreated(value);
        break;
    case DriveEcho::Operation::Rename:
        node.setTimelineRenamed(value);
        break;
    case DriveEcho::Operation::Move:
        node.setTimelineMoved(value);
        break;
    case DriveEcho::Operation::Remove:
        node.setTimelineDeleted(value);
        break;
    }
}

// Reads errno at the time of the call, so it belongs straight after the failing system call,
// before another call can overwrite it.
std::string errnoText(const std::string& path) { return X(path) + ": " + std::strerror(errno); }

// Depth first below a directory opened without following links; entries are removed relative
// to their directory, so a link is only ever unlinked.
std::optional<std::string> removeBelow(int directory, const std::string& path)
{
    // On success the stream owns the descriptor, and closedir closes both at the end. On failure
    // the descriptor is still ours and has to be closed by hand.
    DIR* listing = ::fdopendir(directory);
    if (!listing) {
        ::close(directory);
        return errnoText(path);
    }
    // Keeps the latest failure only. A failed entry does not stop the removal of its siblings.
    std::optional<std::string> failure;
    // The names are gathered completely before anything is removed, so the directory does not
    // change while readdir is walking it.
    std::vector<std::pair<std::string, bool>> entries;
    while (auto* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat status {};
        // Without following links, a link to a directory is not reported as a directory and goes
        // to the plain unlink below, leaving its target alone.
        if (::fstatat(::dirfd(listing), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            failure = errnoText(path + "/" + name);
            continue;
        }
        entries.emplace_back(name, S_ISDIR(status.st_mode));
    }
    const int fd = ::dirfd(listing);
    for (const auto& [name, isDirectory] : entries) {
        const std::string child = path + "/" + name;
        if (isDirectory) {
            // O_NOFOLLOW makes the open fail if the name has become a link since it was examined.
            // The recursive call takes over the descriptor and closes it.
            const int inner = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0) {
                failure = errnoText(child);
                continue;
            }
            if (auto error = removeBelow(inner, child))
                failure = error;
            // Tried even after a failure further down. If "a/b" could not be removed, removing "a"
            // fails as not empty, and the message for "a" replaces the one for "a/b".
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0)
                failure = errnoText(child);
        } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
            failure = errnoText(child);
        }
    }
    ::closedir(listing);
    return failure;
}

std::optional<std::string> removeTree(const std::string& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        // Nothing there to remove: the drive already does not show it.
        if (errno == ENOENT)
            return std::nullopt;
        return errnoText(path);
    }
    // A file or a link, even one to a directory, is removed by itself without opening anything.
    if (!S_ISDIR(status.st_mode)) {
        if (::unlink(path.c_str()) != 0)
            return errnoText(path);
        return std::nullopt;
    }
    const int directory = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return errnoText(path);
    auto failure = removeBelow(directory, path);
    // An error here takes precedence over one from below, since it means the tree is still there.
    // The inner failure is returned only when the top directory could be removed all the same.
    if (::rmdir(path.c_str()) != 0)
        return errnoText(path);
    return failure;
}

// Does nothing when the tenant has no manager or no store, so callers need not check first.
void saveTenantStore(const std::string& tenantID)
{
    auto manager = TenantManager::forTenant(tenantID);
    if (auto dao = manager ? manager->dao() : nullptr)
        dao->save();
}

}  // namespace

std::optional<std::string> DriveEcho::apply(Operation operation, const std::string& path, const std::string& destination)
{
    // Lives until the function returns, and so spans whichever operation is chosen below.
    const OwnDriveChange own;
    switch (operation) {
    case Operation::CreateDirectory:
        // Fails when the path exists already or its parent is missing; both are reported as
        // errors.
        if (::mkdir(path.c_str(), 0755) != 0)
            return errnoText(path);
        return std::nullopt;
    // Both are the same system call and differ only in the marker that perform sets. An existing
    // destination gives EEXIST and leaves both items as they were.
    case Operation::Rename:
    case Operation::Move:
        // Never over an existing item: the server's change must not replace a local one.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0)
            return X(path) + " -> " + X(destination) + ": " + std::strerror(errno);
        return std::nullopt;
    case Operation::Remove:
        return removeTree(path);
    }
    return std::nullopt;
}

void DriveEcho::perform(const std::string& tenantID, std::vector<Step> steps,
                        std::function<void(const std::string& error)> logFailure, std::function<void()> done)
{
    auto drive = ServiceRegistry::shared().vfs();
    auto queue = drive && drive->mounted() ? drive->queue() : nullptr;

    // The records are only touched on the main thread; the drive's queue carries their
    // identifiers (the context keeps a record only while someone holds it).
    struct Pending {
        Operation operation;
        std::string path;
        std::string destination;
        // The nodes whose marker was really set, null ones left out, so that a rollback touches no
        // others.
        std::vector<ObjectID> marked;
        std::function<void()> undo;
    };
    if (!queue) {
        // No drive shows the items, so no drive handler would ever clear a marker: a marker left
        // set would take the user's next change of the item for this echo and never send it.
        logFailure("the drive is not mounted");
        for (auto& step : steps)
            if (step.undo)
                step.undo();
        saveTenantStore(tenantID);
        done();
        return;
    }
    auto pending = std::make_shared<std::vector<Pending>>();
    for (auto& step : steps) {
        Pending item{step.operation, step.path, step.destination, {}, std::move(step.undo)};
        for (const auto& node : step.alsoMarked)
            if (node) {
                setMarker(*node, step.operation, true);
                item.marked.push_back(node->objectID());
            }
        if (step.node) {
            setMarker(*step.node, step.operation, true);
            item.marked.push_back(step.node->objectID());
        }
        pending->push_back(std::move(item));
    }
    // Saved before the operations are queued, so the markers are in place before the first change
    // can reach the drive.
    saveTenantStore(tenantID);

    queue->async([tenantID, pending, logFailure = std::move(logFailure), done = std::move(done)] {
        auto failed = std::make_shared<std::vector<std::size_t>>();
        auto drive = ServiceRegistry::shared().vfs();
        // Asked again because the drive may have been unmounted while the task waited. The answer
        // holds for the whole batch.
        const bool mounted = drive && drive->mounted();
        for (std::size_t i = 0; i < pending->size(); ++i) {
            const auto& item = (*pending)[i];
            // Unmounted meanwhile: the path is the bare mount folder, which no drive handler sees.
            auto error = mounted ? apply(item.operation, item.path, item.destination)
                                 : std::optional<std::string>("the drive is not mounted");
            if (error) {
                logFailure(*error);
                // Later steps still run after a failure. If the second of three fails, the list
                // holds index 1, and only that step is rolled back.
                failed->push_back(i);
            }
        }
        // Without failures done runs right here on the drive's queue, but after a failure it runs
        // on the main thread, so a caller's done must cope with either.
        if (failed->empty()) {
            done();
            return;
        }
        mainQueue().async([tenantID, pending, failed, done] {
            auto manager = TenantManager::forTenant(tenantID);
            auto dao = manager ? manager->dao() : nullptr;
            auto context = dao ? dao->moc() : nullptr;
            for (auto index : *failed) {
                auto& item = (*pending)[index];
                // The records are looked up afresh, since one may have been deleted in the
                // meantime; such a record is passed over. The step's undo runs even if no record
                // is found.
                for (const auto& id : item.marked)
                    if (auto node = std::dynamic_pointer_cast<DBNode>(context ? context->objectWithID(id) : nullptr); node && !node->isDeleted())
                        setMarker(*node, item.operation, false);
                if (item.undo)
                    item.undo();
            }
            saveTenantStore(tenantID);
            done();
        });
    });
}

}  // namespace quorvia
