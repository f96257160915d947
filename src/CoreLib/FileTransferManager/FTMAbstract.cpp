/*
 * Builds the notification payloads and progress rows of transfers and finds the objects that
 * belong to a tenant. Tenant lookups go through TenantManager::forTenant on each call and keep
 * nothing, so a tenant that disappears during a transfer yields null or an empty header, which
 * callers must expect. A subclass such as FTMDownload fills transfers_ and drives the records
 * through their attempts.
 */
#include "CoreLib/FileTransferManager/FTMAbstract.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/FileTransferManager/FTMLedger.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Http/HttpSession.h"

#include <algorithm>

namespace quorvia {

UserInfo TransferRecord::downloadUserInfo() const
{
    UserInfo info{{kUserInfoDocumentID, documentID}, {kUserInfoTenantID, tenantID}, {"filename", filename},
                  {"attempt", static_cast<std::int64_t>(attempt)}};
    // The key is left out when there is no value, so receivers must test for it.
    if (documentMID)
        info["documentMID"] = *documentMID;
    return info;
}

UserInfo TransferRecord::uploadUserInfo() const
{
    UserInfo info{{kUserInfoTenantID, tenantID}, {"filename", filename}};
    if (fileMID)
        info["fileMID"] = *fileMID;
    return info;
}

void TransferRecord::setProgress(int64_t completed, int64_t total)
{
    // Each row gets the same numbers, as they all show one transfer. The total set at creation is
    // overwritten, and after unpublishProgress there is nothing left to update.
    for (auto& each : progress) {
        each.totalUnitCount = total;
        each.completedUnitCount = completed;
    }
}

FTMAbstract::FTMAbstract(ServiceRegistry& registry, std::shared_ptr<HttpSession> session)
    : registry_(registry), session_(std::move(session))
{
}

// Defined here, where FTMLedger is complete: the header only declares it, and the unique_ptr needs
// the full type to delete it.
FTMAbstract::~FTMAbstract() = default;

bool FTMAbstract::networkErrorWorthRetrying(long code)
{
    // The token code is listed because FTMDownload uses it for a 401 to a request whose header is
    // no longer current; its retry then puts in the new header.
    static constexpr long kCodes[] = {9, 57, 102, -1001, -1003, -1004, -1005, -1006, -1009,
                                      kQVErrorDownloadFailedSinceTokenExpired};
    return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

std::vector<FTMFileProgress> FTMAbstract::createProgressesFor(const std::shared_ptr<DBDocument>& document,
                                                             const std::shared_ptr<DBFile>& file, bool download) const
{
    // A given document wins over the file's own; a file without any document gets rows for itself
    // alone.
    auto owner = document ? document : (file ? file->document() : nullptr);
    std::vector<std::shared_ptr<DBFile>> files = owner ? owner->files() : std::vector<std::shared_ptr<DBFile>>{};
    if (!owner && file)
        files.push_back(file);
    std::vector<FTMFileProgress> progresses;
    for (const auto& each : files) {
        const std::string path = each->fullPath();
        // A download has one body for the whole document, so each row takes the document's size;
        // an upload row takes its file's size. With two files and a document of 500 bytes, a
        // download gives four rows of 500, an upload two rows. An unknown size counts as 0.
        const int64_t total = download ? (owner ? owner->size().value_or(0) : 0) : each->size().value_or(0);
        progresses.push_back({path, total, 0, false});
        if (download)
            progresses.push_back({PathUtil::stringByDeletingPathExtension(path), total, 0, false});
    }
    return progresses;
}

std::vector<FTMFileProgress> FTMAbstract::createDownloadProgresses(const DBDocument& document,
                                                                   const std::vector<std::shared_ptr<DBFile>>& files)
{
    const int64_t total = document.size().value_or(0);
    std::vector<FTMFileProgress> progresses;
    progresses.reserve(2 * files.size());
    for (const auto& each : files) {
        std::string path = each->fullPath();
        // Has to be derived before path is moved from in the next step.
        std::string bare = PathUtil::stringByDeletingPathExtension(path);
        progresses.push_back({std::move(path), total, 0, false});
        progresses.push_back({std::move(bare), total, 0, false});
    }
    return progresses;
}

std::shared_ptr<DAOTenant> FTMAbstract::daoFor(const std::string& tenantID) const
{
    auto manager = TenantManager::forTenant(tenantID, registry_);
    return manager ? manager->dao() : nullptr;
}

std::string FTMAbstract::authHeaderFor(const std::string& tenantID) const
{
    // Read afresh, so a retry after a token refresh picks up the current header.
    auto manager = TenantManager::forTenant(tenantID, registry_);
    auto tenant = manager ? manager->tenant() : nullptr;
    return tenant ? tenant->authHeader() : std::string();
}

std::shared_ptr<SyncStatusManager> FTMAbstract::statusManagerFor(const std::string& tenantID) const
{
    auto manager = TenantManager::forTenant(tenantID, registry_);
    return manager ? manager->statusManager() : nullptr;
}

SyncStatusEffects FTMAbstract::statusEffectsFor(const std::string& tenantID) const
{
    return SyncStatusEffects::forTenant(tenantID, registry_);
}

std::string FTMAbstract::userAgent() const
{
    return registry_.context()->userAgent();
}

FTMLedger& FTMAbstract::ledger()
{
    // Made on first use; the returned reference is good only while this manager lives.
    if (!ledger_)
        ledger_ = std::make_unique<FTMLedger>(registry_);
    return *ledger_;
}

}  // namespace quorvia
