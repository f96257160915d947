/*
 * Turns the user info of a transfer notification into a record of one upload or download, and
 * words that record's state for a person to read. Both factories go through one builder and differ
 * in the key that holds the identifier; the download one also sets the flag that later picks
 * "receiving" over "sending". The tenant's name and the path are not stored here but looked up
 * through the tenant's manager on each call, so they come back empty when there is none.
 */
#include "CoreLib/FileTransferManager/FileTransferInfo.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"

#include <ctime>

namespace quorvia {

namespace {

// A folder below the person's home as they read it: "~/…".
std::string underHome(const std::string& folder)
{
    const std::string home = Context::userHomeDirectory().string();
    // The slash check keeps sibling folders out: with home "/home/ann", "/home/ann/docs" becomes
    // "~/docs", while "/home/annex/docs" and the home folder itself stay as they are.
    if (!home.empty() && folder.size() > home.size() && folder.compare(0, home.size(), home) == 0 && folder[home.size()] == '/')
        return "~" + folder.substr(home.size());
    return folder;
}

}  // namespace

std::shared_ptr<FileTransferInfo> FileTransferInfo::create(const UserInfo& userInfo, const char* key)
{
    // The identifier is the one required entry; a missing tenant becomes an empty string and the
    // filename may stay unset.
    auto mid = objectIDValue(userInfo, key);
    if (!mid)
        return nullptr;
    auto info = std::make_shared<FileTransferInfo>();
    info->entityMID_ = *mid;
    info->tenantID_ = stringValue(userInfo, kUserInfoTenantID).value_or("");
    info->filename_ = stringValue(userInfo, "filename");
    return info;
}

std::shared_ptr<FileTransferInfo> FileTransferInfo::createWithDownloadNotification(const UserInfo& userInfo)
{
    auto info = create(userInfo, "documentMID");
    if (info)
        info->download_ = true;
    return info;
}

std::shared_ptr<FileTransferInfo> FileTransferInfo::createWithUploadNotification(const UserInfo& userInfo)
{
    return create(userInfo, "fileMID");
}

std::string FileTransferInfo::stateInWords() const
{
    switch (transferStatus_) {
    case FileTransferStatusCompleted:
        if (theirsTaken_)
            return "server version taken";
        return keptIn_.empty() ? std::string("done") : "kept in " + underHome(keptIn_);
    case FileTransferStatusFailed:
        return failureReason_.empty() ? std::string("failed") : "failed: " + failureReason_;
    case FileTransferStatusQueued:
    case FileTransferStatusRunning:
        break;
    }
    // Progress above 0 counts as moving even while the status is still queued.
    if (!wait_)
        return transferStatus_ == FileTransferStatusRunning || progress_ > 0 ? (download_ ? "receiving" : "sending") : "queued";
    return (wait_->retrying ? "retrying: " : "waiting: ") + waitInWords();
}

std::string FileTransferInfo::waitInWords() const
{
    if (!wait_)
        return {};
    if (!wait_->retrying)
        return wait_->reason;
    const std::time_t since = static_cast<std::time_t>(wait_->since);
    std::tm local{};
    ::localtime_r(&since, &local);
    // "14:05" and its terminator take six of the eight bytes.
    char clock[8];
    std::strftime(clock, sizeof clock, "%H:%M", &local);
    return wait_->reason + " since " + clock;
}

std::optional<std::string> FileTransferInfo::tenantName() const
{
    auto manager = TenantManager::forTenant(tenantID_);
    if (!manager)
        return std::nullopt;
    return manager->name();
}

std::optional<std::string> FileTransferInfo::fullPath() const
{
    auto manager = TenantManager::forTenant(tenantID_);
    auto dao = manager ? manager->dao() : nullptr;
    if (!dao)
        return std::nullopt;
    // Downloads carry a document's identifier and uploads a file's, so both kinds are tried; a
    // document without files ends the search.
    if (auto document = dao->document().objectWithID(entityMID_, true)) {
        auto files = document->files();
        if (files.empty())
            return std::nullopt;
        return files.front()->fullPath();
    }
    if (auto file = dao->file().objectWithID(entityMID_, true))
        return file->fullPath();
    return std::nullopt;
}

}  // namespace quorvia
