#include "CoreLib/FileTransferManager/FileTransferInfo.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"

namespace quorvia {

std::shared_ptr<FileTransferInfo> FileTransferInfo::create(const UserInfo& userInfo, const char* key)
{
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
    return create(userInfo, "documentMID");
}

std::shared_ptr<FileTransferInfo> FileTransferInfo::createWithUploadNotification(const UserInfo& userInfo)
{
    return create(userInfo, "fileMID");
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
