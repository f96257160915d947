#include "CoreLib/Timeline/THDocumentHandlers.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/ConflictNotifications.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/FileTransferManager/VersionConflict.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/SyncStatusManager.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Timeline/TimelineMirror.h"
#include "Platform/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>

namespace quorvia {

namespace {

// Moves a version's data folder inside the data directory, never over an existing one.
bool moveDataFolder(const std::optional<std::filesystem::path>& from, const std::optional<std::filesystem::path>& to)
{
    if (!from || !to)
        return false;
    if (*from == *to)
        return true;
    if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) != 0) {
        QV_LOG_ERROR(kLogContextTimeline, "Error renaming document version data folder: {}: {}", X(from->string()), std::strerror(errno));
        return false;
    }
    return true;
}

std::shared_ptr<ConflictManagerService> conflictManagerOf(const std::shared_ptr<TenantManager>& manager)
{
    return manager ? manager->conflictManager() : nullptr;
}

}  // namespace

// MARK: - Renamed

void THDocumentRenamed::handleTimelineEntry()
{
    auto tenantDao = dao();
    const auto rawName = detail("filename");
    auto document = tenantDao ? tenantDao->document().findByID(documentID()) : nullptr;
    const auto name = rawName ? StringUtil::normalize(*rawName) : std::string();
    if (!document || name.empty() || document->name() == name) {
        done();
        return;
    }
    const auto version = versionDetail();
    if (document->hasConflict()) {
        handleConflictCase(document, name, version);
        return;
    }
    document->setName(name);
    // An entry older than the version the mirror knows (the user's own upload came after the
    // rename) must not take the version back.
    if (version && *version > document->version().value_or(0))
        update(document, *version);
    else if (!version)
        QV_LOG_WARN(kLogContextTimeline, "document-renamed without a readable version: the version and its data stay as they are.");

    std::vector<DriveEcho::Step> steps;
    for (const auto& file : document->files()) {
        if (!file)
            continue;
        auto filename = file->uniqueFilename(name);
        if (file->shouldHaveCloudExtension())
            filename = PathUtil::stringByAppendingCloudExtension(filename);
        if (!file->visible()) {
            // Shown under the new name once it becomes visible.
            TimelineMirror::forgetParentOf(file->relativePath());
            file->setFilename(filename);
            continue;
        }
        if (filename == file->filename())
            continue;
        const auto path = file->fullPath();
        steps.push_back({file, DriveEcho::Operation::Rename, path, PathUtil::stringByDeletingLastPathComponent(path) + "/" + filename, {}, {}});
    }
    saveTenantStore();
    if (steps.empty()) {
        done();
        return;
    }
    echo(std::move(steps), "Error renaming document: ");
}

void THDocumentRenamed::update(const std::shared_ptr<DBDocument>& document, std::int64_t version)
{
    // Only a document kept offline holds its content in the version's data folder.
    if (!document->hasSyncedFile())
        return;
    const auto oldFolder = document->dataVersionURL();
    // A rename keeps the bytes: without a digest to tell, the base follows it.
    if (!document->baseHash() && document->baseVersion() == document->version())
        document->setBase(version, std::nullopt);
    document->setVersion(version);
    if (moveDataFolder(oldFolder, document->dataVersionURL()))
        document->setDiskVersion(version);
}

void THDocumentRenamed::handleConflictCase(const std::shared_ptr<DBDocument>& document, const std::string& newFilename,
                                           std::optional<std::int64_t> version)
{
    document->setRemoteConflictFilename(newFilename);
    if (version)
        updateDocumentData(document, *version);
    saveTenantStore();
    if (auto conflicts = conflictManagerOf(manager()))
        conflicts->resetFusePaths();
    std::set<std::string> directories;
    for (const auto& file : document->files())
        if (file)
            directories.insert(PathUtil::stringByDeletingLastPathComponent(file->fullPath()));
    refreshThenFinish({directories.begin(), directories.end()});
}

void THDocumentRenamed::updateDocumentData(const std::shared_ptr<DBDocument>& document, std::int64_t conflictVersion)
{
    const auto oldFolder = document->conflictVersionFileURL();
    document->setRemoteConflictVersion(conflictVersion);
    if (moveDataFolder(oldFolder, document->conflictVersionFileURL()))
        document->setDiskVersion(conflictVersion);
}

// MARK: - New version, reverted

void THDocumentVersionIncremented::handleTimelineEntry()
{
    auto tenantDao = dao();
    auto document = tenantDao ? tenantDao->document().findByID(documentID()) : nullptr;
    if (!document) {
        QV_LOG_INFO(kLogContextTimeline, "THDocumentVersionIncremented: no document for timeline event");
        done();
        return;
    }
    const auto version = versionDetail();
    if (!version) {
        QV_LOG_WARN(kLogContextTimeline, "Skipping {} without a readable version.", className());
        done();
        return;
    }
    auto drive = ServiceRegistry::shared().vfs();
    auto uploadingFile = drive ? drive->fileOfUploadInExecution(*document) : nullptr;
    const auto known = document->version().value_or(0);
    if (!uploadingFile && document->hasConflict() &&
        (*version <= *document->remoteConflictVersion() || *version <= document->baseVersion().value_or(0))) {
        // Already the recorded remote side, or the echo of the user's own upload that found the
        // conflict when its answer came.
        QV_LOG_INFO(kLogContextTimeline, "Skipping {} because that version is current.", className());
        done();
        return;
    }
    if (uploadingFile || document->hasConflict()) {
        handleConflictFor(document, *version, uploadingFile);
        return;
    }
    // The server's version local bytes build on: a file written again already counts its unsent
    // bytes as the next version.
    const auto base = std::min(known, document->diskVersion().value_or(known));
    if (*version > base && holdsUnsentBytes(*document)) {
        handleConflictFor(document, *version, nullptr);
        return;
    }
    if (*version > base && drive) {
        // A local change still before the upload queue would otherwise be overwritten by the
        // download of the server's version, or overwrite it unseen.
        for (const auto& file : document->files())
            if (file && drive->hasUnanalysedChangeOfFile(*file)) {
                handleConflictFor(document, *version, nullptr);
                return;
            }
    }
    if (*version > known) {
        if (auto provider = dataProvider())
            provider->retrieveMetadataForDocument(document->entityID());
    } else {
        QV_LOG_INFO(kLogContextTimeline, "Skipping {} because that version is current.", className());
    }
    done();
}

bool THDocumentVersionIncremented::holdsUnsentBytes(const DBDocument& document)
{
    // Bytes refused for good, or saved and not sent yet, whatever status change came since.
    return ContentKeeper::holdsUnsent(document);
}

void THDocumentVersionIncremented::handleConflictFor(const std::shared_ptr<DBDocument>& document, std::int64_t version,
                                                     const std::shared_ptr<DBFile>& uploadingFile)
{
    if (uploadingFile)
        abortOngoingUploadIfStarted(uploadingFile);
    const bool apart = VersionConflict::keepLocalBytesApart(*document, version);
    markDocumentAsConflicted(document, version);
    if (!apart)
        return;
    // In conflict, the download fetches the remote version into the conflict data file.
    if (auto transfers = ServiceRegistry::shared().fileTransferManager())
        transfers->download(document, true);
}

void THDocumentVersionIncremented::abortOngoingUploadIfStarted(const std::shared_ptr<DBFile>& uploadingFile)
{
    if (auto transfers = ServiceRegistry::shared().fileTransferManager())
        transfers->cancelTransfersFor(uploadingFile);
}

void THDocumentVersionIncremented::markDocumentAsConflicted(const std::shared_ptr<DBDocument>& document, std::int64_t version)
{
    QV_LOG_INFO(kLogContextTimeline, "{}: document {} is in conflict with version {}.", className(), X(document->name()), version);
    document->setRemoteConflictFilename(detail("filename").value_or(document->name()));
    document->setRemoteConflictVersion(version);
    document->setRemoteConflictDate(Date::now());
    saveTenantStore();
    auto tenantManager = manager();
    if (auto status = tenantManager ? tenantManager->statusManager() : nullptr)
        status->documentConflicted(document);
    std::vector<std::string> paths;
    if (auto conflicts = conflictManagerOf(tenantManager))
        for (const auto& file : document->files())
            if (file)
                if (auto path = conflicts->registerConflict(file); !path.empty())
                    paths.push_back(path);
    const auto& creator = entry().contains("creator") ? entry()["creator"] : TimelineEntry();
    ServiceRegistry::shared().notificationCenter().post(
        kDocumentConflictedNotification, {{"tenantID", tenantID()},
                                          {"documentID", document->entityID()},
                                          {"version", version},
                                          {"creator", creator.is_string() ? creator.get<std::string>() : std::string()}});
    refreshThenFinish(paths);
}

}  // namespace quorvia
