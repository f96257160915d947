/*
 * Decides whether local content may go, and removes, keeps or moves it accordingly. The guarded
 * removals first ask the records, the folder's mark or the drive's command queue, and then end in
 * removeItem; removals the person chose skip those questions and are limited only by where the
 * path lies. Setting bytes aside works on plain paths in two halves, the move and then the removal
 * of the content folder, so the bytes have their new place before the old one goes.
 * keepAsNewDocument and deleteOrphanedDocuments also change records, and save them after the work
 * on the disk. A removal returns true when nothing is left at its path.
 */
#include "CoreLib/Persistence/ContentKeeper.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/DeleteUtil.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/ConflictManagerService.h"
#include "CoreLib/Base/Services/StatusEffectsService.h"
#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/Persistence/ContextStoreAdditions.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DriveFilename.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "CoreLib/Persistence/UnsentContentMark.h"
#include "Platform/GlobalQueue.h"
#include "Platform/Log.h"
#include "Platform/FileDescriptor.h"
#include "Platform/MainQueue.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

// Made on the drive and never meant for the service: AppleDouble companions and their kind.
bool neverSent(const DBFile& file) { return file.appleDouble() || file.entityID().rfind("ignore_", 0) == 0; }

// The constant false is the removal's answer, "something is left", so a guarded removal can log
// and return in one statement.
bool logKept(const std::optional<fs::path>& folder, std::string_view why)
{
    QV_LOG_INFO(kLogContextPersistence, "Keeping {} ({}): it holds bytes the service has not got.",
                X(folder ? folder->filename().string() : std::string()), why);
    return false;
}

// The unguarded end of the removals: it asks nothing about unsent bytes, so the caller must have
// judged the item already. An item that does not exist counts as removed.
bool removeItem(const fs::path& folder, std::string_view why)
{
    std::error_code ignored;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present and is removed.
    if (!fs::exists(fs::symlink_status(folder, ignored)))
        return true;
    Error error;
    if (!DeleteUtil::removeDataItem(folder, &error)) {
        QV_LOG_ERROR(kLogContextPersistence, "Error removing content {} ({}): {}", X(folder.filename().string()), why,
                     error.description());
        return false;
    }
    return true;
}

// Whether `item` is `folder` or lies below it, by the names alone.
bool within(const fs::path& item, const fs::path& folder)
{
    // Compares whole components, not characters: "/d/42/6" lies within "/d/42", but "/d/421" does
    // not. Normalising first resolves "." and "..", so "/d/42/../43" is not taken for a part of
    // "/d/42".
    const fs::path normalItem = item.lexically_normal(), normalFolder = folder.lexically_normal();
    auto at = normalItem.begin();
    for (const auto& part : normalFolder) {
        // A folder written with a trailing slash, such as "/d/42/", ends in an empty component
        // that no item below it would match.
        if (part.empty())
            continue;
        // Running out of item components first means that the item is a parent of the folder,
        // which is not within it.
        if (at == normalItem.end() || *at != part)
            return false;
        ++at;
    }
    return true;
}

// Returns false for the same reason as logKept: part of what the person chose is still there.
bool keptFromChoice(const fs::path& item, std::string_view why, std::string_view because)
{
    QV_LOG_INFO(kLogContextPersistence, "Keeping {} ({}), though the person removed its file: {}.",
                X(item.filename().string()), why, because);
    return false;
}

// Neither the mark nor a waiting change is asked here. Callers must first have checked that the
// item belongs to the content and does not touch the service's side of a conflict.
bool removeChosenItem(const fs::path& item, std::string_view why)
{
    QV_LOG_INFO(kLogContextPersistence, "Removing {} ({}), as the person chose.", X(item.filename().string()), why);
    return removeItem(item, why);
}

// The key under which a context remembers that it already has the deletion observer.
constexpr const char* kWatched = "ContentKeeper.watchDeletions";

}  // namespace

ContentKeeper& ContentKeeper::of(ServiceRegistry& registry)
{
    // The keeper gets a weak pointer, so it does not keep alive the registry that hands it out. A
    // registry not owned by a shared_ptr would give an empty one, and then no change would ever
    // count as waiting.
    return *registry.contentKeeper([&registry] { return std::make_shared<ContentKeeper>(registry.weak_from_this()); });
}

ContentKeeper::ContentKeeper(std::weak_ptr<ServiceRegistry> registry) : registry_(std::move(registry)) {}

std::shared_ptr<VFSService> ContentKeeper::drive() const
{
    // Locked anew on each call, so the keeper notices when the registry has gone; callers must
    // test the result for null.
    auto registry = registry_.lock();
    return registry ? registry->vfs() : nullptr;
}

// A change of the file waits in the drive's command queue, or its upload runs; any thread.
bool ContentKeeper::changeWaits(const DBFile& file) const
{
    auto drive = this->drive();
    return drive && drive->contentChangeWaits(file);
}

// The same for a content folder of the downloads folder, by its name; any thread.
bool ContentKeeper::changeWaitsIn(const fs::path& folder) const
{
    auto drive = this->drive();
    // Only the last component identifies the content, "42" for "/d/42". A path with a trailing
    // slash has an empty filename, so callers must pass the folder without one.
    return drive && drive->contentChangeWaitsIn(folder.filename().string());
}

// The content side of a record's deletion in a store the keeper watches.
void ContentKeeper::recordWillBeDeleted(ManagedObject& record)
{
    if (!isMainThread())
        return;
    if (auto* document = dynamic_cast<DBDocument*>(&record)) {
        auto directory = document->dataDirectoryURL();
        std::error_code ignored;
        // With nothing on the disk there is nothing to judge, and no line about a deletion is
        // logged.
        if (!directory || !fs::exists(fs::symlink_status(*directory, ignored)))
            return;
        QV_LOG_INFO(kLogContextPersistence, "Deleting document data for {}", X(document->name()));
        // The result is dropped on purpose of the flow: the record's deletion goes on even when
        // the content is protected and stays.
        removeContentOf(*document, "document record deleted");
        return;
    }
    auto* file = dynamic_cast<DBFile*>(&record);
    if (!file || !file->appleDouble())
        return;
    // The path is copied out while the record still exists, because the queued work may run after
    // the record is gone. The shared pointer keeps the keeper alive until then, and removeFolder
    // needs only the path.
    if (auto directory = file->dataDirectoryURL())
        globalQueue().async([keeper = shared_from_this(), directory = *directory] {
            keeper->removeFolder(directory, "AppleDouble companion deleted");
        });
}

void ContentKeeper::watchDeletions(ManagedObjectStore& store)
{
    // The observer holds the keeper weakly, so a store that outlives the keeper neither prolongs
    // its life nor calls into a destroyed one.
    std::weak_ptr<ContentKeeper> keeper = weak_from_this();
    for (const auto& context : {store.persistentStoreManagedObjectContext(), store.mainQueueManagedObjectContext()}) {
        // Both contexts of the store are watched, since a deletion can be made in either. One that
        // already carries the flag is skipped, or its observer would run twice for each deletion.
        if (!context || context->associatedObject(kWatched))
            continue;
        context->setAssociatedObject(kWatched, std::make_shared<bool>(true));
        context->addRecordObserver({[keeper](ManagedObject& record) {
                                        if (auto held = keeper.lock())
                                            held->recordWillBeDeleted(record);
                                    },
                                    nullptr});
    }
}

bool ContentKeeper::folderHoldsUnsent(const fs::path& folder)
{
    return UnsentContentMark::present(folder);
}

bool ContentKeeper::holdsUnsent(const DBDocument& document) const
{
    // The questions run from the document's own state to the mark on the disk and then to each
    // file, and the first yes ends them. A document without a content folder can still be
    // protected, by a waiting change of one of its files.
    if (document.hasConflict())
        return true;
    if (auto folder = document.dataDirectoryURL(); folder && folderHoldsUnsent(*folder))
        return true;
    for (const auto& file : document.files()) {
        if (!file)
            continue;
        // Refused for good: its bytes stay in the current version's folder (a failed download
        // leaves none there).
        if (file->transferFailed() && document.isCurrentVersionDownloaded())
            return true;
        if (changeWaits(*file))
            return true;
    }
    return false;
}

bool ContentKeeper::holdsUnsent(const DBFile& file) const
{
    // A file with a document is judged by the whole document, because they share one content
    // folder: a waiting change of a sibling file protects this one too.
    if (auto document = file.document())
        return holdsUnsent(*document);
    if (neverSent(file))
        return false;
    // Made on the drive: this content is its only copy until it becomes a document.
    return true;
}

bool ContentKeeper::removeContentOf(const DBDocument& document, std::string_view why) const
{
    // No folder means that nothing is left to remove, which is success here and in the overload
    // for files.
    auto folder = document.dataDirectoryURL();
    if (!folder)
        return true;
    if (holdsUnsent(document))
        return logKept(folder, why);
    return removeItem(*folder, why);
}

bool ContentKeeper::removeContentOf(const DBFile& file, std::string_view why) const
{
    if (auto document = file.document())
        return removeContentOf(*document, why);
    auto folder = file.dataDirectoryURL();
    if (!folder)
        return true;
    // A file without a document gets past holdsUnsent only when it is one that is never sent. Even
    // then a mark in its folder keeps the content.
    if (holdsUnsent(file) || folderHoldsUnsent(*folder))
        return logKept(folder, why);
    return removeItem(*folder, why);
}

bool ContentKeeper::removeChosen(const fs::path& item, const DBFile& file, std::string_view why) const
{
    // The document's overload is the one that knows of conflicts, so a file that has a document
    // must be judged there.
    if (auto document = file.document())
        return removeChosen(item, *document, why);
    auto folder = file.dataDirectoryURL();
    if (!folder || !within(item, *folder))
        return keptFromChoice(item, why, "it is not that file's content");
    return removeChosenItem(item, why);
}

bool ContentKeeper::removeChosen(const fs::path& item, const DBDocument& document, std::string_view why) const
{
    auto folder = document.dataDirectoryURL();
    if (!folder || !within(item, *folder))
        return keptFromChoice(item, why, "it is not that document's content");
    // Three cases follow. Say the content is "/d/42" and the service's side is "/d/42/7/a": the
    // item "/d/42/7/a" is refused, "/d/42/6" goes whole, and "/d/42" contains the service's side
    // and is taken apart entry by entry.
    auto otherSide = document.hasConflict() ? document.conflictVersionFileURL() : std::nullopt;
    if (otherSide && within(item, *otherSide))
        return keptFromChoice(item, why, "it is the service's side of a conflict");
    if (!otherSide || !within(*otherSide, item))
        return removeChosenItem(item, why);
    // The whole content: everything but the service's side of the conflict.
    std::error_code error;
    // Only the direct entries of the item are looked at, and the one that contains the service's
    // side stays whole. For "/d/42" with that side at "/d/42/7/a", folder "6" goes and folder "7"
    // stays with all it holds. A mark lying directly in the item goes as well.
    for (fs::directory_iterator it(item, error), end; !error && it != end; it.increment(error))
        if (!within(*otherSide, it->path()))
            removeChosenItem(it->path(), why);
    // The answer is false even when every other entry went, because the item itself still exists.
    return keptFromChoice(*otherSide, why, "it is the service's side of a conflict");
}

bool ContentKeeper::removeFolder(const fs::path& folder, std::string_view why) const
{
    // Only the path is known here, so a conflict or a refused upload, which the records tell, goes
    // unnoticed. A caller that has the record must ask holdsUnsent first, as
    // deleteOrphanedDocuments does.
    if (folderHoldsUnsent(folder) || changeWaitsIn(folder))
        return logKept(folder, why);
    return removeItem(folder, why);
}

void ContentKeeper::removeOlderVersions(const fs::path& folder, const std::string& kept) const
{
    // A mark, or a change waiting, means the bytes of an older number may be the user's:
    // nothing goes.
    if (folderHoldsUnsent(folder) || changeWaitsIn(folder)) {
        logKept(folder, "older versions");
        return;
    }
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        // Names are compared for equality, not order: with "7" kept, both "6" and "8" go. The test
        // for links is needed because is_directory follows them, and a link to a folder would
        // otherwise pass for a version folder.
        if (name.starts_with(".") || name == kept || !it->is_directory(ignored) || it->is_symlink(ignored))
            continue;
        removeItem(it->path(), "older version");
    }
}

bool ContentKeeper::mayReplaceCurrentVersion(const DBDocument& document) const { return !holdsUnsent(document); }

// The file that keeps a document's bytes: the one whose change waits, else the first visible one.
std::shared_ptr<DBFile> ContentKeeper::fileToKeep(const DBDocument& document) const
{
    // Three passes, from the strongest claim to the weakest: a waiting change in the last file
    // wins over a visible first file, and a file that is not visible is taken only when no other
    // is left. Files marked for deletion are passed over each time.
    const auto files = document.files();
    for (const auto& file : files)
        if (file && !file->markedForDeletion() && changeWaits(*file))
            return file;
    for (const auto& file : files)
        if (file && !file->markedForDeletion() && file->visible())
            return file;
    for (const auto& file : files)
        if (file && !file->markedForDeletion())
            return file;
    return nullptr;
}

// The order matters: the bytes move first, then the mark, then the old folder goes, and only then
// do the records change. Each early return comes before the records are touched, so on null the
// document is as it was.
std::shared_ptr<DBFile> ContentKeeper::keepAsNewDocument(const std::shared_ptr<DBDocument>& document, DAOTenant& dao,
                                                         StatusEffectsService& effects,
                                                         ConflictManagerService* conflicts) const
{
    auto kept = document ? fileToKeep(*document) : nullptr;
    if (!kept)
        return nullptr;
    auto from = document->dataFileURL();
    auto folder = document->dataDirectoryURL();
    auto downloads = ServiceRegistry::shared().context()->downloadDirectoryURL();
    if (!kept || !from || !folder || !downloads)
        return nullptr;
    std::error_code ignored;
    // The entry itself is tested, so a link at this path is refused and not moved as if it were
    // the content.
    if (!fs::is_regular_file(fs::symlink_status(*from, ignored))) {
        QV_LOG_WARN(kLogContextPersistence, "The unsent content of {} is not on the disk.", X(document->name()));
        return nullptr;
    }
    // The local bytes become the content of a file made on the drive: its own folder, named by
    // the file, with the mark, which the start's scan of new files and the upload read.
    const std::string id = kept->entityID();
    // The ID becomes both a folder and a file name under the downloads folder, so it has to pass
    // as a path component before anything is created.
    if (!PathUtil::isSafePathComponent(id))
        return nullptr;
    // The ID appears twice: a file with the ID "f9" ends up at "f9/1/f9" below the downloads
    // folder, as version 1.
    const fs::path target = *downloads / id / "1";
    fs::create_directories(target, ignored);
    // RENAME_NOREPLACE makes the move fail when something already lies at the target, so bytes
    // there are not overwritten. A folder that could not be created just above also shows up here,
    // as a failed rename.
    if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, (target / id).c_str(), RENAME_NOREPLACE) != 0) {
        QV_LOG_ERROR(kLogContextPersistence, "Could not keep the unsent content of {}: {}", X(document->name()),
                     std::strerror(errno));
        return nullptr;
    }
    // The mark moves as it stands: the upload that goes on holds its token and removes it once
    // the bytes are sent; a fresh token would outlive that upload and have the bytes set aside
    // again at a later sign-out.
    auto moveMark = [&](const char* mark) {
        return fs::exists(fs::symlink_status(*folder / mark, ignored)) &&
               ::rename((*folder / mark).c_str(), (*downloads / id / mark).c_str()) == 0;
    };
    // The refused mark follows only when the main mark was moved. When that one was absent or its
    // move failed, a fresh mark is written, so the new folder is not left without one.
    if (moveMark(UnsentContentMark::kName))
        moveMark(UnsentContentMark::kRefusedName);
    else
        UnsentContentMark::write(*downloads / id);
    // What is left holds only versions of a document the service no longer has.
    if (document->hasConflict() && conflicts)
        conflicts->unregisterConflictForDocument(*document);
    // Calls removeItem directly because removeContentOf would refuse: the kept file still belongs
    // to the document, and its waiting change or a conflict would protect the folder. The bytes
    // worth keeping have already left it.
    removeItem(*folder, "gone on the service, unsent bytes kept apart");
    // From here on holdsUnsent treats the file as one made on the drive, whose content is its only
    // copy, and the fate of the document record no longer decides over it.
    kept->setDocument(nullptr);
    kept->setTransferFailed(false);
    kept->setCurrentSyncStatus(CurrentSyncStatusSyncing, effects);
    // Saved before the upload is asked for, so the stored record already shows the file without
    // its old document.
    dao.save();
    QV_LOG_INFO(kLogContextPersistence, "{} is gone on the service; its unsent content goes up as a new document.",
                X(kept->filename()));
    // A change of it waiting in the queue goes on, now as a new document.
    if (auto drive = this->drive())
        drive->uploadFile(kept);
    return kept;
}

std::size_t ContentKeeper::SetAsideOutcome::keptCount() const
{
    return static_cast<std::size_t>(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.kept(); }));
}

std::size_t ContentKeeper::SetAsideOutcome::unkeptCount() const
{
    // Missing files are in neither count: one kept, one failed and one missing result give 1 and
    // 1, not a total of 3.
    return static_cast<std::size_t>(
        std::count_if(results.begin(), results.end(), [](const auto& r) { return !r.kept() && !r.missing; }));
}

std::string ContentKeeper::keptName(std::string_view name, std::string_view identifier)
{
    std::string decomposed = DriveFilename::decomposed(name);
    if (DriveFilename::isUnusable(decomposed))
        decomposed = DriveFilename::withIdentifier(DriveFilename::kUnnamed, identifier);
    // Shortening comes last, so the length limit also holds for the substitute name with its
    // identifier.
    return DriveFilename::shortened(decomposed);
}

namespace {

// Copies the text at once, because a later strerror call may overwrite the buffer it points to.
std::string errorWords(int error) { return std::strerror(error); }

bool syncFolder(const fs::path& folder)
{
    // Syncing a file does not make its directory entry durable. The folder has to be synced as
    // well before a new name in it can be relied on after a crash.
    FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return descriptor.get() >= 0 && ::fsync(descriptor.get()) == 0;
}

// Makes `folder` and what is missing above it, each made one the person's alone.
bool makeKeptFolder(const fs::path& folder, std::string& whyNot)
{
    std::error_code error;
    std::vector<fs::path> made;
    // The missing folders are listed before any is made, since afterwards new and old look alike.
    // For "/v/a/b" with only "/v" present the list is "/v/a/b", "/v/a"; comparing with the parent
    // stops the walk at the root.
    for (auto missing = folder; !missing.empty() && missing != missing.parent_path() &&
                                !fs::exists(fs::symlink_status(missing, error));
         missing = missing.parent_path())
        made.push_back(missing);
    fs::create_directories(folder, error);
    if (error) {
        whyNot = "the folder " + folder.string() + " could not be made: " + error.message();
        return false;
    }
    // Only folders made here are narrowed to the owner; those that existed keep their permissions.
    // A failure to narrow them does not fail the call.
    for (const auto& each : made)
        fs::permissions(each, fs::perms::owner_all, error);
    return true;
}

fs::path numbered(const fs::path& folder, const std::string& name, int number)
{
    if (number < 2)
        return folder / name;
    // The number goes before the last extension only: "a.pdf" becomes "a (2).pdf" and "a.tar.gz"
    // becomes "a.tar (2).gz". A name like ".profile" is all stem and becomes ".profile (2)".
    const fs::path stem = fs::path(name).stem(), extension = fs::path(name).extension();
    return folder / (stem.string() + " (" + std::to_string(number) + ")" + extension.string());
}

// Copies `from` into a new hidden file of `folder`, synced; the file's path, or none with words.
std::optional<fs::path> syncedCopy(const fs::path& from, const fs::path& folder, std::string& whyNot)
{
    // With O_NOFOLLOW a link put at this path makes the open fail, so no bytes from elsewhere are
    // copied.
    FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (source.get() < 0) {
        whyNot = "its bytes could not be read: " + errorWords(errno);
        return std::nullopt;
    }
    fs::path part;
    FileDescriptor target;
    // O_EXCL guarantees a file of this call's own, even beside another thread or a leftover with
    // the same process number. Only a taken name leads to the next attempt; any other error would
    // just repeat.
    for (int attempt = 0; attempt < 100 && target.get() < 0; ++attempt) {
        part = folder / (".set-aside-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".part");
        target.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (target.get() < 0 && errno != EEXIST)
            break;
    }
    if (target.get() < 0) {
        whyNot = "no copy could be made in " + folder.string() + ": " + errorWords(errno);
        return std::nullopt;
    }
    // Takes the error by value, because closing and unlinking may change errno before the words
    // are made. Every failure after the file was created must go through here, or a partial copy
    // would stay in the kept folder.
    auto fail = [&](int error) {
        whyNot = (error == ENOSPC || error == EDQUOT ? "there is not enough room in " + folder.string() + " for a copy"
                                                     : "the copy into " + folder.string() + " failed: " + errorWords(error));
        target.reset();
        ::unlink(part.c_str());
        return std::nullopt;
    };
    char buffer[1 << 16];
    for (;;) {
        const ssize_t read = ::read(source.get(), buffer, sizeof(buffer));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return fail(errno);
        if (read == 0)
            break;
        // A write may take fewer bytes than asked. If 65536 were read and the first write takes
        // 40000, the next one sends the remaining 25536 from that offset.
        for (ssize_t written = 0; written < read;) {
            const ssize_t now = ::write(target.get(), buffer + written, static_cast<std::size_t>(read - written));
            if (now < 0 && errno == EINTR)
                continue;
            if (now < 0)
                return fail(errno);
            written += now;
        }
    }
    // The bytes must be on the disk before the caller gives the copy its final name and lets the
    // original go.
    if (::fsync(target.get()) != 0)
        return fail(errno);
    // release() gives up ownership first, so the descriptor is not closed a second time by fail or
    // the destructor. An error that only shows at closing still counts as a failed copy.
    if (::close(target.release()) != 0)
        return fail(errno);
    return part;
}

}  // namespace

namespace {

// The move of `moveAside` without the removal of the content folder.
ContentKeeper::SetAsideResult moveBytes(const ContentKeeper::SetAsideItem& item)
{
    ContentKeeper::SetAsideResult result{item.name, item.from, std::nullopt, {}, item.content};
    struct stat source {};
    // lstat does not follow links, so only a regular file at the path itself is moved.
    if (::lstat(item.from.c_str(), &source) != 0 || !S_ISREG(source.st_mode)) {
        // Moved already (a removal under way took them): nothing of them stays behind.
        result.missing = errno == ENOENT;
        result.whyNot = "its bytes are not on the disk";
        return result;
    }
    if (!PathUtil::isSafePathComponent(item.name)) {
        result.whyNot = "it has no name a file can take";
        return result;
    }
    if (!makeKeptFolder(item.folder, result.whyNot))
        return result;
    struct stat there {};
    // stat follows links here, since what counts is the file system where the bytes would really
    // land; its device number is compared with the source's below.
    if (::stat(item.folder.c_str(), &there) != 0) {
        result.whyNot = "the folder " + item.folder.string() + " cannot be reached: " + errorWords(errno);
        return result;
    }
    std::optional<fs::path> copy;
    if (there.st_dev != source.st_dev || item.copyOnly) {
        // Another file system: a copy, made only when it fits, and synced before the original goes.
        struct statvfs room {};
        if (::statvfs(item.folder.c_str(), &room) != 0) {
            result.whyNot = "the room in " + item.folder.string() + " cannot be told: " + errorWords(errno);
            return result;
        }
        // f_bavail counts blocks of f_frsize bytes, and the cast keeps the product in 64 bits.
        // With blocks of 4096 bytes, 250 free ones give 1024000 bytes, too few for a file of
        // 1000000, which needs 1065536 with the margin; 1000 blocks are enough.
        const auto free = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
        // The copy's own blocks and a margin for the folder entries.
        const auto needed = static_cast<std::uint64_t>(source.st_size) + 64 * 1024;
        if (free < needed) {
            result.whyNot = "there is not enough room in " + item.folder.string() + " for a copy (" +
                            std::to_string(source.st_size) + " bytes, " + std::to_string(free) + " free)";
            return result;
        }
        // The room was only an early answer: a disk that fills up meanwhile still makes the copy
        // fail, with its own words in whyNot.
        copy = syncedCopy(item.from, item.folder, result.whyNot);
        if (!copy)
            return result;
    }
    // Either way the file to rename now lies in the target's file system. A copy gets its visible
    // name only here, when it is complete and synced.
    const fs::path& moving = copy ? *copy : item.from;
    for (int number = 1; number < 10000; ++number) {
        const fs::path target = numbered(item.folder, item.name, number);
        // Testing for a free name and taking it are one step, so nothing can slip in between and
        // be overwritten. With "a.txt" and "a (2).txt" taken, the third round gives "a (3).txt".
        if (::renameat2(AT_FDCWD, moving.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            result.keptAt = target;
            break;
        }
        if (errno == EEXIST)
            continue;
        result.whyNot = "it could not be moved into " + item.folder.string() + ": " + errorWords(errno);
        break;
    }
    if (!result.kept()) {
        // Only the copy is deleted; the original has not been touched, so the failure leaves the
        // bytes where they were.
        if (copy)
            ::unlink(copy->c_str());
        // Still empty only when each try ended in a taken name, since any other error set the
        // words and left the loop.
        if (result.whyNot.empty())
            result.whyNot = "every name for it in " + item.folder.string() + " is taken";
        return result;
    }
    // A failed sync is only logged: the bytes already have their new name, so the result stays
    // kept.
    if (!syncFolder(item.folder))
        QV_LOG_WARN(kLogContextPersistence, "The folder {} could not be synced: {}", X(item.folder.string()),
                    errorWords(errno));
    QV_LOG_INFO(kLogContextPersistence, "The unsent content of {} was set aside in {}.", X(item.name),
                X(result.keptAt->string()));
    return result;
}

}  // namespace

ContentKeeper::SetAsideResult ContentKeeper::moveAside(const SetAsideItem& item)
{
    auto result = moveBytes(item);
    // The kept bytes are the only ones now: the content folder they came from goes (holding the
    // original, after a copy), unless its owner lets it go later.
    if (result.kept() && !item.copyOnly && !item.contentStays)
        removeItem(item.content, "set aside");
    return result;
}

namespace {

ContentKeeper::SetAsideOutcome moveAll(const std::vector<ContentKeeper::SetAsideItem>& items, const fs::path& folder)
{
    // The folder given here is only recorded in the outcome; each item moves to its own
    // item.folder, so the caller must make the two agree.
    ContentKeeper::SetAsideOutcome outcome{folder, {}, std::nullopt};
    for (const auto& item : items) {
        // Uses moveBytes and not moveAside, because several items may share a content folder and
        // its removal after the first would take the bytes of the rest. Results stay in the order
        // of the items, which the index below relies on.
        outcome.results.push_back(moveBytes(item));
        if (!outcome.results.back().kept() && !outcome.results.back().missing)
            QV_LOG_ERROR(kLogContextPersistence, "{} could not be set aside: {}; its bytes stay in {}.", X(item.name),
                         outcome.results.back().whyNot, X(item.from.parent_path().string()));
    }
    // A content folder goes once every file of it in the batch was kept: nothing is removed that
    // was not kept.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& content = items[i].content;
        bool first = true, whole = true;
        for (std::size_t j = 0; j < items.size(); ++j) {
            if (items[j].content != content)
                continue;
            // True only at the lowest index naming this folder, so it is removed once. For
            // contents A, B, A the first item decides for both A entries, and the third finds an
            // earlier one and does nothing.
            first = first && j >= i;
            // One item that failed, was missing, was only copied or has to leave its folder in
            // place is enough to keep the folder for the whole batch.
            whole = whole && outcome.results[j].kept() && !items[j].copyOnly && !items[j].contentStays;
        }
        if (first && whole && !content.empty())
            removeItem(content, "set aside");
    }
    return outcome;
}

}  // namespace

ContentKeeper::SetAsideOutcome ContentKeeper::setAside(const std::vector<SetAsideItem>& items, const fs::path& folder) const
{
    return moveAll(items, folder);
}

void ContentKeeper::deleteOrphanedDocuments(const TenantStores& tenants, const StatusEffectsOf& effectsOf) const
{
    QV_LOG_INFO(kLogContextCore, "ContentKeeper.deleteOrphanedDocuments invoked.");
    auto downloads = ServiceRegistry::shared().context()->downloadDirectoryURL();
    std::error_code listingError;
    std::vector<std::string> names;
    if (downloads) {
        // Names are collected before anything is removed, so the removals do not disturb the
        // listing. Hidden entries are left out and so are never judged or removed here.
        for (std::filesystem::directory_iterator it(*downloads, listingError), end; !listingError && it != end;
             it.increment(listingError)) {
            std::string name = it->path().filename().string();
            if (!name.empty() && name[0] != '.')
                names.push_back(std::move(name));
        }
    } else {
        listingError = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    // A listing that broke off is thrown away whole, and the stores are not asked at all.
    if (listingError) {
        QV_LOG_ERROR(kLogContextCore, "Error deleting orphaned documents: {}", listingError.message());
        return;
    }

    std::vector<std::shared_ptr<DAOTenant>> bundles;
    // A folder no store knows is kept only by its mark or a waiting change, so the caller has to
    // provide every tenant whose content should stay.
    for (auto& dao : tenants ? tenants() : std::vector<std::shared_ptr<DAOTenant>>())
        if (dao)
            bundles.push_back(dao);

    std::vector<std::shared_ptr<ManagedObjectContext>> touched;
    for (const auto& name : names) {
        if (name.rfind("ignore_", 0) == 0)
            continue;
        std::shared_ptr<DBDocument> remembered;
        bool keep = false;
        // The first store that knows the ID decides, and the rest are not asked.
        for (const auto& dao : bundles) {
            auto document = dao->document().findByID(name);
            if (!document)
                continue;
            // Bytes the service has not got, or a side of a conflict, stay whatever is chosen.
            if (document->shouldBeDownloaded() || holdsUnsent(*document))
                keep = true;
            else
                remembered = document;
            break;
        }
        if (keep)
            continue;
        // Folders of files made on the drive are named by the file's ID, so each name is also
        // looked up among the files, even when a document was found and may go.
        for (const auto& dao : bundles) {
            auto file = dao->file().findByID(name);
            if (!file)
                continue;
            // A file without a document was made on the drive: this content is its only copy.
            keep = file->synced() || holdsUnsent(*file);
            break;
        }
        if (keep)
            continue;
        // Asked here as well as in removeFolder, because skipping the name also leaves the status
        // and disk version of a remembered document unchanged.
        if (folderHoldsUnsent(*downloads / name))
            continue;  // no record names it, but its mark says the bytes are the user's
        if (removeFolder(*downloads / name, "orphaned"))
            QV_LOG_INFO(kLogContextCore, "Removed orphaned file data {}", X(name));
        if (remembered) {
            auto effects = effectsOf ? effectsOf(remembered->tenantID()) : nullptr;
            for (const auto& file : remembered->files())
                file->setTransferStatus(CurrentSyncStatusUnsynced, effectsOrNone(effects));
            remembered->setDiskVersion(std::nullopt);
            auto context = remembered->managedObjectContext();
            // Each context is noted once, so a tenant that lost several folders is saved a single
            // time after the loop.
            if (context && std::find(touched.begin(), touched.end(), context) == touched.end())
                touched.push_back(context);
        }
    }
    for (const auto& context : touched) {
        Error error;
        // A failed save is logged and the loop goes on, so one tenant's store does not hold back
        // the others.
        if (!saveToPersistentStore(context, &error))
            QV_LOG_ERROR(kLogContextCore, "Error saving to persistent store {}: {}", context->tenantID(), error.description());
    }
}

}  // namespace quorvia
