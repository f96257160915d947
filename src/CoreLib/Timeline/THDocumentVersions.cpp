#include "CoreLib/Timeline/THDocumentHandlers.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/ConflictNotifications.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/FileTransferManager/FileTransferManager.h"
#include "CoreLib/FileTransferManager/ServiceVersionCheck.h"
#include "CoreLib/FileTransferManager/VersionConflict.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Timeline/TimelineMirror.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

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
    // The person renamed the file on this drive since: that name goes to the service after this
    // one and stays; an older name taken now would move the file under the person's hands, and
    // a save to the new name would make a second document.
    if (auto drive = ServiceRegistry::shared().vfs()) {
        for (const auto& file : document->files()) {
            if (!file || !drive->hasRenameWaitingOfFile(*file))
                continue;
            QV_LOG_INFO(kLogContextTimeline, "Keeping the name {} its rename on the drive gave; it goes to the service next.",
                        X(file->filename()));
            if (version && *version > document->version().value_or(0))
                update(document, *version);
            saveTenantStore();
            done();
            return;
        }
    }
    document->setName(name);
    // An entry older than the version the mirror knows (the user's own upload came after the
    // rename) must not take the version back.
    if (version && *version > document->version().value_or(0))
        update(document, *version);
    else if (version && *version < document->version().value_or(0))
        putBackUndoneRename(document, name, *version);
    else if (!version)
        QV_LOG_WARN(kLogContextTimeline, "document-renamed without a readable version: the version and its data stay as they are.");

    std::vector<DriveEcho::Step> steps;
    for (const auto& file : document->files()) {
        if (!file)
            continue;
        const auto filename = file->shownFilenameFor(name);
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
    const auto known = document->version().value_or(0);
    const auto content = document->baseVersion().value_or(std::min(known, document->diskVersion().value_or(known)));
    if (version > content + 1 && document->hasDownloadedContent()) {
        // A version of content this client has not seen lies before the rename: its bytes are
        // fetched (or met as a conflict over a local change), not taken for the ones on disk.
        QV_LOG_INFO(kLogContextTimeline, "{} renamed over a version not seen yet: its content is fetched.",
                    X(document->name()));
        if (!DPMirrorAccess::hasLocalChange(*document))
            if (auto provider = dataProvider())
                provider->retrieveMetadataForDocument(document->entityID());
        return;
    }
    const auto oldFolder = document->dataVersionURL();
    // A rename keeps the bytes: the base follows it.
    if (version == content + 1)
        document->setBase(version, document->baseHash());
    document->setVersion(version);
    if (moveDataFolder(oldFolder, document->dataVersionURL()))
        document->setDiskVersion(version);
}

void THDocumentRenamed::putBackUndoneRename(const std::shared_ptr<DBDocument>& document, const std::string& name,
                                            std::int64_t version)
{
    // This client's upload came after the rename but carried the name it was let go with.
    auto& registry = ServiceRegistry::shared();
    auto drive = registry.vfs();
    const auto sent = drive ? drive->nameSentOver(tenantID(), document->entityID(), version) : std::nullopt;
    auto tenantManager = manager();
    auto tenantRecord = tenantManager ? tenantManager->tenant() : nullptr;
    auto transfers = std::dynamic_pointer_cast<FileTransferManager>(registry.fileTransferManager());
    auto session = transfers ? transfers->session() : nullptr;
    if (!sent || sent->name == name || !tenantRecord || !session)
        return;
    const std::string tenant = tenantID();
    const std::string id = document->entityID();
    ServiceVersionCheck::ask(session, registry.configuration()->baseURL(), tenantRecord->authHeader(), id,
                             [tenant, id, name, sent](ServiceVersionCheck::Answer answer) {
        // Only while that upload is still the service's last word on the document.
        if (!answer.current || answer.current->version != sent->answeredVersion || answer.current->filename != sent->name)
            return;
        mainQueue().async([tenant, id, name, sent] {
            auto tenantManager = TenantManager::forTenant(tenant);
            auto dao = tenantManager ? tenantManager->dao() : nullptr;
            auto document = dao ? dao->document().findByID(id) : nullptr;
            auto provider = tenantManager ? std::dynamic_pointer_cast<DataProvider>(tenantManager->dataProvider()) : nullptr;
            if (!document || !provider || document->name() != name)
                return;
            for (const auto& file : document->files()) {
                if (!file || !file->visible())
                    continue;
                QV_LOG_INFO(kLogContextTimeline, "An upload undid the rename of {} to {}: renamed again.", X(sent->name),
                            X(name));
                provider->renameFile(file->objectID(), sent->name, name);
                return;
            }
        });
    });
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
    const bool told = VersionConflict::timelineMet(document, *version, creator(), ServiceRegistry::shared());
    auto drive = ServiceRegistry::shared().vfs();
    auto uploadingFile = drive ? drive->fileOfUploadInExecution(*document) : nullptr;
    const auto known = document->version().value_or(0);
    // The content the local bytes build on: a rename raises the version number, not the content.
    const auto base = document->baseVersion().value_or(std::min(known, document->diskVersion().value_or(known)));
    if (!uploadingFile && document->hasConflict() && (*version <= *document->remoteConflictVersion() || *version <= base)) {
        // Already the recorded remote side, or the echo of the user's own upload that found the
        // conflict when its answer came. The upload could not tell who made the remote side;
        // the entry does.
        if (!told && *version == *document->remoteConflictVersion() && !creator().empty())
            postConflicted(document, *version);
        QV_LOG_INFO(kLogContextTimeline, "Skipping {} because that version is current.", className());
        done();
        return;
    }
    if (document->hasConflict()) {
        // A newer version while in conflict replaces the remote side, unless it holds the
        // person's own bytes landing late: judged by its content first.
        judgeOwnership(document, *version);
        return;
    }
    bool localChange = uploadingFile || holdsUnsentBytes(*document);
    if (!localChange && drive)
        for (const auto& file : document->files())
            if (file && drive->hasUnanalysedChangeOfFile(*file)) {
                localChange = true;
                break;
            }
    if (localChange && *version > base) {
        // A local change meets a version it does not build on: a conflict unless that version
        // holds bytes this client sent.
        judgeOwnership(document, *version);
        return;
    }
    if (localChange) {
        QV_LOG_INFO(kLogContextTimeline, "Skipping {}: version {} is not newer than the local bytes' base.", className(),
                    *version);
    } else if (*version > known) {
        if (auto provider = dataProvider())
            provider->retrieveMetadataForDocument(document->entityID());
    } else {
        QV_LOG_INFO(kLogContextTimeline, "Skipping {} because that version is current.", className());
    }
    done();
}

std::string THDocumentVersionIncremented::creator() const
{
    const auto& who = entry().contains("creator") ? entry()["creator"] : TimelineEntry();
    return who.is_string() ? who.get<std::string>() : std::string();
}

void THDocumentVersionIncremented::judgeOwnership(const std::shared_ptr<DBDocument>& document, std::int64_t version)
{
    auto tenantManager = manager();
    auto tenantRecord = tenantManager ? tenantManager->tenant() : nullptr;
    auto& registry = ServiceRegistry::shared();
    auto transfers = std::dynamic_pointer_cast<FileTransferManager>(registry.fileTransferManager());
    auto session = transfers ? transfers->session() : nullptr;
    auto folder = registry.context() ? registry.context()->dataDirectoryURL() : std::nullopt;
    const std::string who = creator();
    // Another person's version needs no look at its bytes; the same account may be this client
    // or another one of the user's, which only the content tells apart.
    if ((!who.empty() && tenantRecord && who != tenantRecord->userID()) || !session || !tenantRecord || !folder) {
        handleConflictFor(document, version, ServiceRegistry::shared().vfs()
                                                 ? ServiceRegistry::shared().vfs()->fileOfUploadInExecution(*document)
                                                 : nullptr);
        return;
    }
    auto self = std::static_pointer_cast<THDocumentVersionIncremented>(shared_from_this());
    const std::string id = document->entityID();
    ServiceVersionCheck::digestOfServiceVersion(
        session, registry.configuration()->baseURL(), tenantRecord->authHeader(), id, version, folder->string(),
        [self, id, version](ServiceVersionCheck::VersionDigest found) {
            mainQueue().async([self, id, version, digest = found.digest] { self->didJudgeOwnership(id, version, digest); });
        });
}

void THDocumentVersionIncremented::didJudgeOwnership(const std::string& id, std::int64_t version,
                                                     const std::optional<std::string>& digest)
{
    auto tenantDao = dao();
    auto document = tenantDao ? tenantDao->document().findByID(id) : nullptr;
    if (!document) {
        done();
        return;
    }
    auto drive = ServiceRegistry::shared().vfs();
    auto uploadingFile = drive ? drive->fileOfUploadInExecution(*document) : nullptr;
    // Bytes this client sent landed; the base's bytes again are the person's own only outside a
    // conflict (in one they are a newer remote side, such as a colleague's revert).
    const bool sentHere = digest && document->wasSent(*digest);
    if (sentHere || (digest && !document->hasConflict() && document->baseHash() == *digest)) {
        QV_LOG_INFO(kLogContextTimeline, "Skipping {}: version {} holds bytes this client sent.", className(), version);
        const VersionConflict::Before before{document->baseVersion().value_or(0), document->baseHash(),
                                             document->sentHashes()};
        // The timeline has passed it: digests sent before it can no longer come back.
        document->forgetSentUpTo(*digest);
        if (!uploadingFile && !document->hasConflict() && document->version().value_or(0) < version &&
            !holdsUnsentBytes(*document))
            recordOwnVersion(document, version, *digest);
        // Bytes saved since build on that version, recorded or not: the next upload's question
        // meets its digest as the base, not as someone else's (it was just forgotten as sent).
        if (!sentHere) {
            if (document->baseVersion().value_or(0) < version)
                document->setBase(version, *digest);
            saveTenantStore();
            done();
            return;
        }
        // A version of someone else's under it stays to be seen.
        auto self = std::static_pointer_cast<THDocumentVersionIncremented>(shared_from_this());
        VersionConflict::ownVersionLanded(document, version, *digest, before, ServiceRegistry::shared(), [self] {
            self->saveTenantStore();
            self->done();
        });
        return;
    }
    if (!digest) {
        if (document->hasConflict()) {
            // Which bytes it holds is not known: it becomes the remote side, as any newer version.
            handleConflictFor(document, version, uploadingFile);
            return;
        }
        // Not known which bytes that version holds: the upload's own question before it sends,
        // and its look at versions that slipped in, judge it by content; nothing is guessed here.
        QV_LOG_WARN(kLogContextTimeline, "{}: the content of version {} could not be fetched; the upload judges it.",
                    className(), version);
        done();
        return;
    }
    if (document->hasConflict() && version <= document->remoteConflictVersion().value_or(0)) {
        done();
        return;
    }
    handleConflictFor(document, version, uploadingFile);
}

void THDocumentVersionIncremented::recordOwnVersion(const std::shared_ptr<DBDocument>& document, std::int64_t version,
                                                    const std::string& digest)
{
    // The answer of that upload was lost: the local bytes are that version's, and stay where
    // the drive reads them unless their folder takes the new number.
    const auto from = document->dataVersionURL();
    const auto folder = document->dataDirectoryURL();
    std::error_code error;
    if (!from || !folder || !std::filesystem::exists(*from, error) ||
        !moveDataFolder(from, *folder / std::to_string(version)))
        return;
    document->setVersion(version);
    document->setDiskVersion(version);
    document->setBase(version, digest);
}

void THDocumentVersionIncremented::postConflicted(const std::shared_ptr<DBDocument>& document, std::int64_t version)
{
    VersionConflict::tell(document, version, creator(), ServiceRegistry::shared());
}

bool THDocumentVersionIncremented::holdsUnsentBytes(const DBDocument& document)
{
    // Bytes refused for good, or saved and not sent yet, whatever status change came since.
    return ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(document);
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
    postConflicted(document, version);
    refreshThenFinish(paths);
}

}  // namespace quorvia
