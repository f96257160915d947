#include "CoreLib/FileTransferManager/VersionConflict.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/ConflictNotifications.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/ConflictManagerService.h"
#include "CoreLib/Base/Services/FileTransferService.h"
#include "CoreLib/Base/Services/WorkspaceService.h"
#include "CoreLib/DataProvider/Root/AttemptWait.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/DataProvider/Users/DPUserName.h"
#include "CoreLib/FileTransferManager/FileTransferManager.h"
#include "CoreLib/FileTransferManager/ServiceVersionCheck.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>

namespace quorvia {

std::vector<std::string> VersionConflict::mark(const std::shared_ptr<DBDocument>& document, std::int64_t remoteVersion,
                                               const std::string& remoteFilename, ServiceRegistry& registry)
{
    assertMain();
    QV_LOG_INFO(kLogContextFileTransfer, "Document {} is in conflict with version {}.", X(document->name()), remoteVersion);
    document->setRemoteConflictFilename(remoteFilename.empty() ? document->name() : remoteFilename);
    document->setRemoteConflictVersion(remoteVersion);
    document->setRemoteConflictDate(Date::now());
    auto manager = TenantManager::forTenant(document->tenantID(), registry);
    if (auto dao = manager ? manager->dao() : nullptr)
        dao->save();
    if (auto status = manager ? manager->statusManager() : nullptr)
        status->documentConflicted(document);
    std::vector<std::string> paths;
    if (auto conflicts = manager ? manager->conflictManager() : nullptr)
        for (const auto& file : document->files())
            if (file)
                if (auto path = conflicts->registerConflict(file); !path.empty())
                    paths.push_back(path);
    awaitAuthor(document, remoteVersion, registry);
    return paths;
}

namespace {

// What the conflict notices of one tenant need to remember while its manager lives. Main thread.
struct AuthorMemory {
    std::weak_ptr<TenantManager> owner;
    // Names the service gave, by user.
    std::map<std::string, std::optional<std::string>> names;
    // Conflicts found by an upload, waiting for the timeline to name who made their version.
    struct Awaited {
        std::int64_t version = 0;
        std::uint64_t ticket = 0;
    };
    std::map<std::string, Awaited> awaiting;  // by document
    // The newest version of each document the timeline met, and who it said made it.
    std::map<std::string, std::pair<std::int64_t, std::string>> met;
};

AuthorMemory* authorMemoryOf(const std::string& tenantID, ServiceRegistry& registry)
{
    static std::map<std::string, AuthorMemory> memories;
    auto manager = TenantManager::forTenant(tenantID, registry);
    if (!manager)
        return nullptr;
    auto& memory = memories[tenantID];
    // A tenant signed in again, or another registry: nothing of before applies.
    if (memory.owner.lock() != manager) {
        memory = AuthorMemory();
        memory.owner = manager;
    }
    return &memory;
}

void postDocumentConflicted(ServiceRegistry& registry, const std::string& tenantID, const std::string& documentID,
                            std::int64_t version, const std::string& creator)
{
    registry.notificationCenter().post(kDocumentConflictedNotification, {{"tenantID", tenantID},
                                                                         {"documentID", documentID},
                                                                         {"version", version},
                                                                         {"creator", creator}});
}

}  // namespace

void VersionConflict::tell(const std::shared_ptr<DBDocument>& document, std::int64_t remoteVersion,
                           const std::string& creator, ServiceRegistry& registry)
{
    assertMain();
    const std::string tenantID = document->tenantID();
    const std::string documentID = document->entityID();
    auto manager = TenantManager::forTenant(tenantID, registry);
    auto tenant = manager ? manager->tenant() : nullptr;
    // Told now: a wait for the author of an earlier version is over.
    if (auto* memory = authorMemoryOf(tenantID, registry))
        memory->awaiting.erase(documentID);
    const bool named = !creator.empty() && document->remoteConflictCreator() == creator && document->remoteConflictAuthor();
    if (!named) {
        document->setRemoteConflictCreator(creator.empty() ? std::nullopt : std::optional(creator));
        if (auto dao = manager ? manager->dao() : nullptr)
            dao->save();
    }
    // Nobody named, the person themself (on another device), or a name the mirror holds.
    if (named || creator.empty() || !tenant || tenant->userID() == creator) {
        postDocumentConflicted(registry, tenantID, documentID, remoteVersion, creator);
        return;
    }
    auto recordName = [&registry, tenantID, documentID, remoteVersion, creator](const std::optional<std::string>& name) {
        auto manager = TenantManager::forTenant(tenantID, registry);
        auto dao = manager ? manager->dao() : nullptr;
        auto document = dao ? dao->document().findByID(documentID) : nullptr;
        if (!document || document->remoteConflictCreator() != creator)
            return;
        if (name) {
            document->setRemoteConflictAuthor(*name);
            dao->save();
        }
        postDocumentConflicted(registry, tenantID, documentID, remoteVersion, creator);
    };
    auto* memory = authorMemoryOf(tenantID, registry);
    if (memory)
        if (auto known = memory->names.find(creator); known != memory->names.end()) {
            recordName(known->second);
            return;
        }
    auto provider = DataProvider::forTenant(tenantID);
    auto ask = provider ? std::dynamic_pointer_cast<DPUserName>(provider->executeProvider(std::make_shared<DPUserName>(creator)))
                        : nullptr;
    if (!ask) {
        recordName(std::nullopt);
        return;
    }
    ask->setCompletion([&registry, tenantID, creator, recordName](std::optional<std::string> name) {
        if (auto* memory = name ? authorMemoryOf(tenantID, registry) : nullptr)
            memory->names[creator] = name;
        recordName(name);
    });
}

void VersionConflict::awaitAuthor(const std::shared_ptr<DBDocument>& document, std::int64_t remoteVersion,
                                  ServiceRegistry& registry)
{
    const std::string tenantID = document->tenantID();
    const std::string documentID = document->entityID();
    auto* memory = authorMemoryOf(tenantID, registry);
    if (!memory) {
        tell(document, remoteVersion, std::string(), registry);
        return;
    }
    if (auto met = memory->met.find(documentID); met != memory->met.end() && met->second.first >= remoteVersion) {
        // The timeline has passed that version already: its entry named the author, or none will.
        tell(document, remoteVersion, met->second.first == remoteVersion ? met->second.second : std::string(), registry);
        return;
    }
    static std::uint64_t tickets = 0;
    const std::uint64_t ticket = ++tickets;
    memory->awaiting[documentID] = AuthorMemory::Awaited{remoteVersion, ticket};
    // The registry is read only while the tenant's manager lives: a sign-out may end both first.
    mainQueue().after(kAuthorWaitSeconds, [&registry, owner = memory->owner, tenantID, documentID, ticket] {
        if (owner.expired())
            return;
        auto* memory = authorMemoryOf(tenantID, registry);
        if (!memory)
            return;
        auto awaited = memory->awaiting.find(documentID);
        if (awaited == memory->awaiting.end() || awaited->second.ticket != ticket)
            return;
        const std::int64_t version = awaited->second.version;
        memory->awaiting.erase(awaited);
        auto manager = TenantManager::forTenant(tenantID, registry);
        auto dao = manager ? manager->dao() : nullptr;
        auto document = dao ? dao->document().findByID(documentID) : nullptr;
        if (!document || !document->hasConflict() || document->remoteConflictVersion() != version)
            return;
        QV_LOG_INFO(kLogContextFileTransfer, "No timeline entry named who made version {} of {}: the conflict is told without a name.",
                    version, X(document->name()));
        tell(document, version, std::string(), registry);
    });
}

bool VersionConflict::timelineMet(const std::shared_ptr<DBDocument>& document, std::int64_t version,
                                  const std::string& creator, ServiceRegistry& registry)
{
    assertMain();
    auto* memory = authorMemoryOf(document->tenantID(), registry);
    if (!memory)
        return false;
    const std::string documentID = document->entityID();
    if (auto& met = memory->met[documentID]; version >= met.first)
        met = {version, creator};
    auto awaited = memory->awaiting.find(documentID);
    if (awaited == memory->awaiting.end() || version < awaited->second.version)
        return false;
    const std::int64_t conflictVersion = awaited->second.version;
    memory->awaiting.erase(awaited);
    if (!document->hasConflict() || document->remoteConflictVersion() != conflictVersion)
        return false;
    if (version > conflictVersion) {
        auto manager = TenantManager::forTenant(document->tenantID(), registry);
        auto tenant = manager ? manager->tenant() : nullptr;
        // Someone else's newer version becomes the remote side and is told with its own author.
        if (!creator.empty() && tenant && tenant->userID() != creator)
            return false;
        tell(document, conflictVersion, std::string(), registry);
        return true;
    }
    tell(document, conflictVersion, creator, registry);
    return true;
}

bool VersionConflict::keepLocalBytesApart(DBDocument& document, std::int64_t remoteVersion)
{
    const auto local = document.dataVersionURL();
    const auto directory = document.dataDirectoryURL();
    std::error_code error;
    if (document.version().value_or(0) != remoteVersion || !local || !directory || !std::filesystem::exists(*local, error))
        return true;
    for (std::int64_t number = remoteVersion + 1; number <= remoteVersion + 100; ++number) {
        const auto target = *directory / std::to_string(number);
        if (::renameat2(AT_FDCWD, local->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            document.setVersion(number);
            return true;
        }
        if (errno != EEXIST && errno != ENOTEMPTY)
            break;
    }
    QV_LOG_ERROR(kLogContextFileTransfer, "Error moving the local bytes away from the conflict version: {}: {}",
                 X(local->string()), std::strerror(errno));
    return false;
}

void VersionConflict::recordAndFetch(const std::shared_ptr<DBDocument>& document, std::int64_t remoteVersion,
                                     const std::string& remoteFilename, ServiceRegistry& registry)
{
    const bool apart = keepLocalBytesApart(*document, remoteVersion);
    const auto paths = mark(document, remoteVersion, remoteFilename, registry);
    if (auto desktop = registry.workspace())
        desktop->refreshPaths(paths);
    if (!apart)
        return;
    // In conflict, the download fetches the remote version into the conflict data file.
    if (auto transfers = registry.fileTransferManager())
        transfers->download(document, true);
}

namespace {

// Tries at most this many times, spaced as the upload's own waits, to fetch the version below.
constexpr int kVersionBelowAttempts = 6;

// The look at the versions below one of the person's own, down to the one its bytes were let go
// on, each asked again while the service says "not now".
struct VersionBelow {
    ServiceRegistry* registry = nullptr;
    std::string tenantID, documentID;
    std::int64_t version = 0;  // the version looked at now
    std::int64_t lowest = 0;   // the last version to look at
    VersionConflict::Before before;
    std::function<void()> then;
    std::uint64_t attempt = 0;
};

std::shared_ptr<DBDocument> documentOf(const VersionBelow& look)
{
    auto manager = TenantManager::forTenant(look.tenantID, *look.registry);
    auto dao = manager ? manager->dao() : nullptr;
    return dao ? dao->document().findByID(look.documentID) : nullptr;
}

void lookAtVersionBelow(const std::shared_ptr<VersionBelow>& look);

void judgeVersionBelow(const std::shared_ptr<VersionBelow>& look, const ServiceVersionCheck::VersionDigest& found)
{
    auto document = documentOf(*look);
    // Gone, or a conflict came meanwhile: nothing is left to judge.
    if (!document || document->hasConflict()) {
        look->then();
        return;
    }
    if (!found.digest) {
        if (found.notNow && look->attempt < kVersionBelowAttempts) {
            const auto [delay, asked] = AttemptWait::spacingAfter(look->attempt, found.retryAfter);
            QV_LOG_INFO(kLogContextFileTransfer, "Version {} of {} could not be fetched now; asked again in {} seconds.",
                        look->version, X(document->name()), delay);
            AttemptWait::after(delay, asked, [look] { lookAtVersionBelow(look); });
            return;
        }
        QV_LOG_WARN(kLogContextFileTransfer, "Version {} of {} could not be fetched; its content is not judged.",
                    look->version, X(document->name()));
    } else {
        // The bytes the person's own version was let go on (a rename keeps them), bytes this
        // client sent, or the base's: the person's own. Any other: someone else's version.
        const auto& digest = *found.digest;
        const auto& sent = look->before.sent;
        const bool own = digest == look->before.hash || document->wasSent(digest) || document->baseHash() == digest ||
                         std::find(sent.begin(), sent.end(), digest) != sent.end();
        if (!own) {
            VersionConflict::recordAndFetch(document, look->version, document->name(), *look->registry);
            look->then();
            return;
        }
    }
    // The next one down: a colleague's version may lie under one of the person's own.
    if (look->version > look->lowest) {
        --look->version;
        look->attempt = 0;
        lookAtVersionBelow(look);
        return;
    }
    look->then();
}

void lookAtVersionBelow(const std::shared_ptr<VersionBelow>& look)
{
    auto& registry = *look->registry;
    ++look->attempt;
    auto transfers = std::dynamic_pointer_cast<FileTransferManager>(registry.fileTransferManager());
    auto session = transfers ? transfers->session() : nullptr;
    auto manager = TenantManager::forTenant(look->tenantID, registry);
    auto tenant = manager ? manager->tenant() : nullptr;
    auto folder = registry.context() ? registry.context()->dataDirectoryURL() : std::nullopt;
    if (!session || !tenant || !folder) {
        look->then();
        return;
    }
    ServiceVersionCheck::digestOfServiceVersion(
        session, registry.configuration()->baseURL(), tenant->authHeader(), look->documentID, look->version,
        folder->string(), [look](ServiceVersionCheck::VersionDigest found) {
            mainQueue().async([look, found = std::move(found)] { judgeVersionBelow(look, found); });
        });
}

}  // namespace

void VersionConflict::ownVersionLanded(const std::shared_ptr<DBDocument>& document, std::int64_t version,
                                       const std::string& digest, const Before& before, ServiceRegistry& registry,
                                       std::function<void()> then)
{
    assertMain();
    if (!digest.empty() && document->baseVersion().value_or(0) < version)
        document->setBase(version, digest);
    if (document->hasConflict()) {
        // Landed after the other side was seen (an answer held back by the service past its
        // wait): the conflict stays against that side; the person chooses between the two.
        QV_LOG_INFO(kLogContextFileTransfer, "Version {} of {} is the person's own over version {}: the conflict stays.",
                    version, X(document->name()), document->remoteConflictVersion().value_or(0));
        then();
        return;
    }
    if (version <= before.version + 1) {
        then();
        return;
    }
    if (!before.hash || before.hash->empty()) {
        // Nothing known to compare with: no conflict on a guess.
        QV_LOG_WARN(kLogContextFileTransfer, "Version {} of {} came in under the person's own version {}; its content cannot be judged.",
                    version - 1, X(document->name()), version);
        then();
        return;
    }
    // Versions the person never had lie below: their bytes, from just below down to the one the
    // bytes were let go on, tell whether one was someone else's.
    QV_LOG_INFO(kLogContextFileTransfer, "Version {} of {} came in under the person's own version {}; looking at its content.",
                version - 1, X(document->name()), version);
    auto look = std::make_shared<VersionBelow>();
    look->registry = &registry;
    look->tenantID = document->tenantID();
    look->documentID = document->entityID();
    look->version = version - 1;
    look->lowest = before.version + 1;
    look->before = before;
    look->then = std::move(then);
    lookAtVersionBelow(look);
}

}  // namespace quorvia
