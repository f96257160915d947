/*
 * Answers for one file of the tree by asking its document where there is one, and mostly from its
 * own identifier, or with nothing, where there is none. Link, owner, conflict and content location
 * are thus shared by the appearances of a document, while desired status, current status and the
 * failed mark belong to the single appearance. setTransferStatus leaves the result of a transfer
 * here; didCompleteSyncing reads that mark, settles the current status, tells the container and
 * saves. The container hears of it after the file has its new status, because it judges itself by
 * the statuses of its children.
 */
#include "CoreLib/Persistence/DBFile.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/IgnoredFiles.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/Services/StatusEffectsService.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBLink.h"
#include "CoreLib/Persistence/RecordFolders.h"
#include "Platform/Http/HttpURL.h"
#include "Platform/Log.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <sys/stat.h>

namespace quorvia {

FetchRequest DBFile::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

std::shared_ptr<DBDocument> DBFile::document() const { return related<DBDocument>("document"); }

void DBFile::setDocument(const std::shared_ptr<DBDocument>& document) { setRelatedObject("document", document); }

std::optional<std::string> DBFile::serverID() const
{
    auto shown = document();
    return shown ? std::optional<std::string>(shown->entityID()) : std::nullopt;
}

// Appearances of one document give the same identifier here; a file not yet uploaded has only its
// own.
std::string DBFile::identifierForUniqueName() const
{
    auto shown = document();
    return shown ? shown->entityID() : entityID();
}

std::optional<std::string> DBFile::publicLinkID() const
{
    auto shown = document();
    return shown ? shown->linkID() : std::nullopt;
}

void DBFile::setPublicLinkID(std::optional<std::string> linkID)
{
    // Without a document there is nowhere to keep the link, and the value is dropped silently.
    if (auto shown = document())
        shown->setLinkID(std::move(linkID));
}

std::shared_ptr<DBLink> DBFile::publicLink() const
{
    auto shown = document();
    return shown ? shown->link() : nullptr;
}

int DBFile::finderSyncStatus() const
{
    auto shown = document();
    // A conflict covers the stored status without changing it, so the stored one shows again as
    // soon as the conflict version is cleared.
    return shown && shown->hasConflict() ? CurrentSyncStatusConflict : currentSyncStatus();
}

bool DBFile::shouldTakePlaceholderName() const
{
    return currentSyncStatus() == CurrentSyncStatusUnsynced && !timelineRenamed() && visible() &&
           shouldHaveCloudExtension() && !hasCloudExtension();
}

bool DBFile::setTransferStatus(int status, StatusEffectsService& effects)
{
    // Set ahead of the switch, so that every status other than the failed one clears an earlier
    // failure, even those that fall through to the default.
    setTransferFailed(status == CurrentSyncStatusTransferFailed);
    switch (status) {
    case CurrentSyncStatusUnsynced:
        setDesiredSyncStatus(DesiredSyncStatusUnsynced);
        setCurrentSyncStatus(CurrentSyncStatusUnsynced, effects);
        return false;
    case CurrentSyncStatusSynced:
        // A file already synced is not chosen again and gives false. The current status is left
        // alone here; didCompleteSyncing settles it.
        return !synced() && setDesiredSyncStatus(DesiredSyncStatusSynced);
    case CurrentSyncStatusTransferFailed:
        setCurrentSyncStatus(CurrentSyncStatusTransferFailed, effects);
        return false;
    default:
        return false;
    }
}

void DBFile::didCompleteSyncing(StatusEffectsService& effects)
{
    // A file removed while its transfer ran must not show as synced, so its container is told of
    // an unsynced child instead.
    if (markedForDeletion() || isDeleted() || isInvalidated()) {
        didCompleteUnsyncing(effects);
        return;
    }
    QV_LOG_INFO(kLogContextPersistence, "FILE {} - didCompleteSyncing", description());
    if (transferFailed()) {
        // Refused for good, new file or new version alike: it shows as failed until sent.
        setCurrentSyncStatus(CurrentSyncStatusTransferFailed, effects);
    } else if (synced()) {
        setCurrentSyncStatus(CurrentSyncStatusSynced, effects);
    } else {
        // Not chosen to stay offline, yet its content may be on disk: a document with disk version
        // 3 gives Synced, one without a disk version, or no document at all, gives Unsynced.
        auto shown = document();
        setCurrentSyncStatus(shown && shown->diskVersion() ? CurrentSyncStatusSynced : CurrentSyncStatusUnsynced, effects);
    }
    QV_LOG_INFO(kLogContextPersistence, "CSS = {}", currentSyncStatus());
    if (auto container = parent())
        container->childBecameSynced(effects);
    // Saved after the container was told, so that the statuses changed on the way up go into the
    // same save.
    saveContextToPersistentStore();
}

void DBFile::didCompleteUnsyncing(StatusEffectsService& effects)
{
    // A deleted object gets no new status and no save, but its container still has to work out its
    // own status without it.
    if (isDeleted() || isInvalidated()) {
        QV_LOG_INFO(kLogContextPersistence, "didCompleteUnsyncing invoked for deleted managed object DBFile.");
        if (auto container = parent())
            container->childBecameUnsynced(effects);
        return;
    }
    QV_LOG_INFO(kLogContextPersistence, "FILE {} - didCompleteUnsyncing", description());
    setCurrentSyncStatus(CurrentSyncStatusUnsynced, effects);
    QV_LOG_INFO(kLogContextPersistence, "CSS = {}", currentSyncStatus());
    if (auto container = parent())
        container->childBecameUnsynced(effects);
    saveContextToPersistentStore();
}

void DBFile::parentDidBecomeUnsynced(StatusEffectsService& effects)
{
    // A file chosen by itself keeps its status when the container above it loses its own.
    if (desiredSyncStatus() != DesiredSyncStatusSynced)
        setCurrentSyncStatus(CurrentSyncStatusUnsynced, effects);
}

bool DBFile::ignoredForUpload() const
{
    if (IgnoredFiles::shouldIgnoreForUpload(filename()))
        return true;
    // One ignored container anywhere above is enough: the question climbs until a name matches or
    // there is no parent left.
    auto container = parent();
    return container && container->ignoredForUpload();
}

std::optional<std::string> DBFile::restURL() const
{
    auto shown = document();
    return shown ? std::optional<std::string>("document/" + percentEncode(shown->entityID())) : std::nullopt;
}

std::optional<std::string> DBFile::nodeOwner() const
{
    auto shown = document();
    return shown ? std::optional<std::string>(shown->owner()) : std::nullopt;
}

void DBFile::setNodeOwner(std::optional<std::string> owner)
{
    if (auto shown = document())
        shown->setOwner(std::move(owner));
}

bool DBFile::belongsToArchivedCollection() const
{
    auto shown = document();
    if (!shown)
        return false;
    if (shown->archivedDate())
        return true;
    // The archive mark counts for the document as a whole: an appearance in a live collection also
    // answers yes when another one lies in an archived collection.
    for (const auto& appearance : shown->files()) {
        auto collection = std::dynamic_pointer_cast<DBCollection>(appearance->rootNode());
        if (collection && collection->isArchived())
            return true;
    }
    return false;
}

std::optional<std::filesystem::path> DBFile::dataDirectoryURL() const
{
    if (auto shown = document())
        return shown->dataDirectoryURL();
    const std::string id = entityID();
    // The identifier becomes a directory name, so it is checked before it is joined to the
    // downloads folder; dataVersionURL and dataFileURL build on this result and inherit the
    // refusal.
    if (!PathUtil::isSafePathComponent(id))
        return std::nullopt;
    auto downloads = RecordFolders::of(managedObjectContext().get()).downloadsFolder();
    if (!downloads)
        return std::nullopt;
    return *downloads / id;
}

std::optional<std::filesystem::path> DBFile::dataVersionURL() const
{
    if (auto shown = document())
        return shown->dataVersionURL();
    auto directory = dataDirectoryURL();
    // With no document there is no version number, and the fixed "1" takes its place: file "ab12"
    // has its content at ab12/1/ab12 under downloads.
    return directory ? std::optional(*directory / "1") : std::nullopt;
}

std::optional<std::filesystem::path> DBFile::dataFileURL() const
{
    if (auto shown = document())
        return shown->dataFileURL();
    auto version = dataVersionURL();
    return version ? std::optional(*version / entityID()) : std::nullopt;
}

std::optional<std::filesystem::path> DBFile::previewFileURL() const
{
    auto shown = document();
    return shown ? shown->previewFileURL() : std::nullopt;
}

std::optional<std::int64_t> DBFile::size() const
{
    auto file = dataFileURL();
    if (!file)
        return std::nullopt;
    struct stat info {};
    // lstat does not follow a symbolic link, so a link or a directory in the content's place gives
    // none. An empty regular file gives 0, which is not the same as none.
    if (::lstat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

bool DBFile::hasCloudExtension() const { return PathUtil::hasCloudExtension(filename()); }

std::string DBFile::displayName() const
{
    return hasCloudExtension() ? PathUtil::stringByDeletingCloudExtension(filename()) : filename();
}

bool DBFile::isFuseHidden() const { return filename().rfind(".fuse_hidden", 0) == 0; }

bool DBFile::isAtomicWriteTemporaryFile() const
{
    auto matches = [](const std::string& name) {
        // The length is compared first, which spares the regular expression for nearly all names.
        std::string extension = PathUtil::pathExtension(name);
        return extension.size() == 18 && StringUtil::matches(extension, kAtomicWriteFilenameRegex);
    };
    if (matches(filename()))
        return true;
    // A file with an ordinary name also counts when the folder directly around it has such a name;
    // folders higher up are not looked at.
    auto container = parent();
    return container && matches(container->filename());
}

bool DBFile::shouldBeUnsyncedDueToParentUnsyncAction() const
{
    auto shown = document();
    if (!shown)
        return true;
    // A document shown in folders A and B, asked through A, stays offline while B or a container
    // above B is synced. This appearance is left out because its own ancestor is the one being
    // given up.
    for (const auto& appearance : shown->files())
        if (appearance.get() != this && appearance->hasSyncedAncestor())
            return false;
    return true;
}

std::string DBFile::shownFilenameFor(const std::string& name) const
{
    // uniqueFilename is asked about the name as given, and the placeholder extension is put on its
    // result.
    const auto filename = uniqueFilename(name);
    return shouldHaveCloudExtension() ? PathUtil::stringByAppendingCloudExtension(filename) : filename;
}

}  // namespace quorvia
