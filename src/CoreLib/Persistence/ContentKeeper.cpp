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
#include "CoreLib/Persistence/SetAsideMove.h"
#include "CoreLib/Persistence/UnsentContentMark.h"
#include "Platform/GlobalQueue.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

// Made on the drive and never meant for the service: AppleDouble companions and their kind.
bool neverSent(const DBFile& file) { return file.appleDouble() || file.entityID().rfind("ignore_", 0) == 0; }

bool logKept(const std::optional<fs::path>& folder, std::string_view why)
{
    QV_LOG_INFO(kLogContextPersistence, "Keeping {} ({}): it holds bytes the service has not got.",
                X(folder ? folder->filename().string() : std::string()), why);
    return false;
}

bool removeItem(const fs::path& folder, std::string_view why)
{
    std::error_code ignored;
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
    const fs::path normalItem = item.lexically_normal(), normalFolder = folder.lexically_normal();
    auto at = normalItem.begin();
    for (const auto& part : normalFolder) {
        if (part.empty())
            continue;
        if (at == normalItem.end() || *at != part)
            return false;
        ++at;
    }
    return true;
}

bool keptFromChoice(const fs::path& item, std::string_view why, std::string_view because)
{
    QV_LOG_INFO(kLogContextPersistence, "Keeping {} ({}), though the person removed its file: {}.",
                X(item.filename().string()), why, because);
    return false;
}

bool removeChosenItem(const fs::path& item, std::string_view why)
{
    QV_LOG_INFO(kLogContextPersistence, "Removing {} ({}), as the person chose.", X(item.filename().string()), why);
    return removeItem(item, why);
}

constexpr const char* kWatched = "ContentKeeper.watchDeletions";

}  // namespace

ContentKeeper& ContentKeeper::of(ServiceRegistry& registry)
{
    return *registry.contentKeeper([&registry] { return std::make_shared<ContentKeeper>(registry.weak_from_this()); });
}

ContentKeeper::ContentKeeper(std::weak_ptr<ServiceRegistry> registry) : registry_(std::move(registry)) {}

std::shared_ptr<VFSService> ContentKeeper::drive() const
{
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
        if (!directory || !fs::exists(fs::symlink_status(*directory, ignored)))
            return;
        QV_LOG_INFO(kLogContextPersistence, "Deleting document data for {}", X(document->name()));
        removeContentOf(*document, "document record deleted");
        return;
    }
    auto* file = dynamic_cast<DBFile*>(&record);
    if (!file || !file->appleDouble())
        return;
    if (auto directory = file->dataDirectoryURL())
        globalQueue().async([keeper = shared_from_this(), directory = *directory] {
            keeper->removeFolder(directory, "AppleDouble companion deleted");
        });
}

void ContentKeeper::watchDeletions(ManagedObjectStore& store)
{
    std::weak_ptr<ContentKeeper> keeper = weak_from_this();
    for (const auto& context : {store.persistentStoreManagedObjectContext(), store.mainQueueManagedObjectContext()}) {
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
    if (auto document = file.document())
        return holdsUnsent(*document);
    if (neverSent(file))
        return false;
    // Made on the drive: this content is its only copy until it becomes a document.
    return true;
}

bool ContentKeeper::removeContentOf(const DBDocument& document, std::string_view why) const
{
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
    if (holdsUnsent(file) || folderHoldsUnsent(*folder))
        return logKept(folder, why);
    return removeItem(*folder, why);
}

bool ContentKeeper::removeChosen(const fs::path& item, const DBFile& file, std::string_view why) const
{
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
    auto otherSide = document.hasConflict() ? document.conflictVersionFileURL() : std::nullopt;
    if (otherSide && within(item, *otherSide))
        return keptFromChoice(item, why, "it is the service's side of a conflict");
    if (!otherSide || !within(*otherSide, item))
        return removeChosenItem(item, why);
    // The whole content: everything but the service's side of the conflict.
    std::error_code error;
    for (fs::directory_iterator it(item, error), end; !error && it != end; it.increment(error))
        if (!within(*otherSide, it->path()))
            removeChosenItem(it->path(), why);
    return keptFromChoice(*otherSide, why, "it is the service's side of a conflict");
}

bool ContentKeeper::removeFolder(const fs::path& folder, std::string_view why) const
{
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
        if (name.starts_with(".") || name == kept || !it->is_directory(ignored) || it->is_symlink(ignored))
            continue;
        removeItem(it->path(), "older version");
    }
}

bool ContentKeeper::mayReplaceCurrentVersion(const DBDocument& document) const { return !holdsUnsent(document); }

// The file that keeps a document's bytes: the one whose change waits, else the first visible one.
std::shared_ptr<DBFile> ContentKeeper::fileToKeep(const DBDocument& document) const
{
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
    if (!fs::is_regular_file(fs::symlink_status(*from, ignored))) {
        QV_LOG_WARN(kLogContextPersistence, "The unsent content of {} is not on the disk.", X(document->name()));
        return nullptr;
    }
    // The local bytes become the content of a file made on the drive: its own folder, named by
    // the file, with the mark, which the start's scan of new files and the upload read.
    const std::string id = kept->entityID();
    if (!PathUtil::isSafePathComponent(id))
        return nullptr;
    const fs::path target = *downloads / id / "1";
    fs::create_directories(target, ignored);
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
    if (moveMark(UnsentContentMark::kName))
        moveMark(UnsentContentMark::kRefusedName);
    else
        UnsentContentMark::write(*downloads / id);
    // What is left holds only versions of a document the service no longer has.
    if (document->hasConflict() && conflicts)
        conflicts->unregisterConflictForDocument(*document);
    removeItem(*folder, "gone on the service, unsent bytes kept apart");
    kept->setDocument(nullptr);
    kept->setTransferFailed(false);
    kept->setCurrentSyncStatus(CurrentSyncStatusSyncing, effects);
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
    return static_cast<std::size_t>(
        std::count_if(results.begin(), results.end(), [](const auto& r) { return !r.kept() && !r.missing; }));
}

std::string ContentKeeper::keptName(std::string_view name, std::string_view identifier)
{
    std::string decomposed = DriveFilename::decomposed(name);
    if (DriveFilename::isUnusable(decomposed))
        decomposed = DriveFilename::withIdentifier(DriveFilename::kUnnamed, identifier);
    return DriveFilename::shortened(decomposed);
}

ContentKeeper::SetAsideResult ContentKeeper::moveAside(const SetAsideItem& item)
{
    auto result = SetAsideMove::moveBytes(item);
    // The kept bytes are the only ones now: the content folder they came from goes (holding the
    // original, after a copy), unless its owner lets it go later.
    if (result.kept() && !item.copyOnly && !item.contentStays)
        removeItem(item.content, "set aside");
    return result;
}

namespace {

ContentKeeper::SetAsideOutcome moveAll(const std::vector<ContentKeeper::SetAsideItem>& items, const fs::path& folder)
{
    ContentKeeper::SetAsideOutcome outcome{folder, {}, std::nullopt};
    for (const auto& item : items) {
        outcome.results.push_back(SetAsideMove::moveBytes(item));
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
            first = first && j >= i;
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

}  // namespace quorvia
