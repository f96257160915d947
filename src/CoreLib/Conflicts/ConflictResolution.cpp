#include "CoreLib/Conflicts/ConflictResolution.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Conflicts/ConflictManager.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/DBPathHelper.h"
#include "CoreLib/VFS/QuorviaFS.h"
#include "CoreLib/VFS/VFS.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

bool ConflictResolution::resolve(const std::string& method, const std::string& path)
{
    assertMain();
    auto drive = std::dynamic_pointer_cast<VFS>(ServiceRegistry::shared().vfs());
    auto relative = PathUtil::normalizedSystemPath(path);
    auto normalized = relative ? QuorviaFS::normalizedPath(*relative) : std::nullopt;
    auto file = drive && normalized ? drive->pathHelper().fileFromPath(*normalized) : nullptr;
    if (!file) {
        QV_LOG_WARN(kLogContextVFS, "Resolve {}: no file of the drive at {}.", method, X(path));
        return false;
    }
    return resolveFile(method, file, path);
}

std::shared_ptr<DBFile> ConflictResolution::firstFileOfDocument(const std::string& tenantID, const std::string& documentID)
{
    auto manager = TenantManager::forTenant(tenantID);
    auto dao = manager ? manager->dao() : nullptr;
    auto document = dao ? dao->document().findByID(documentID) : nullptr;
    for (const auto& each : document ? document->files() : std::vector<std::shared_ptr<DBFile>>{})
        if (each)
            return each;
    return nullptr;
}

bool ConflictResolution::resolveDocument(const std::string& method, const std::string& tenantID,
                                         const std::string& documentID)
{
    assertMain();
    auto file = firstFileOfDocument(tenantID, documentID);
    if (!file) {
        QV_LOG_WARN(kLogContextVFS, "Resolve {}: no file of document {}.", method, X(documentID));
        return false;
    }
    return resolveFile(method, file, file->fullPath());
}

ConflictResolution::Outcome ConflictResolution::resolveShownConflict(const std::string& method, const std::string& tenantID,
                                                                    const std::string& documentID,
                                                                    std::int64_t shownVersion)
{
    assertMain();
    auto file = firstFileOfDocument(tenantID, documentID);
    auto document = file ? file->document() : nullptr;
    if (!document || !document->hasConflict())
        return Outcome::NoConflict;
    if (document->remoteConflictVersion() != shownVersion) {
        QV_LOG_INFO(kLogContextVFS, "Resolve {}: the notification showed version {} of {}, the conflict is now with {}.",
                    method, shownVersion, X(documentID), document->remoteConflictVersion().value_or(0));
        return Outcome::Outdated;
    }
    return resolveFile(method, file, file->fullPath()) ? Outcome::Resolved : Outcome::NoConflict;
}

bool ConflictResolution::resolveFile(const std::string& method, const std::shared_ptr<DBFile>& file,
                                     const std::string& path)
{
    auto manager = TenantManager::forTenant(file->tenantID());
    auto conflicts = manager ? std::dynamic_pointer_cast<ConflictManager>(manager->conflictManager()) : nullptr;
    if (!conflicts)
        return false;
    const auto& table = conflicts->resolver();
    auto resolver = table.find(method);
    if (resolver == table.end() || !resolver->second) {
        QV_LOG_WARN(kLogContextVFS, "Resolve: no resolver named {}.", method);
        return false;
    }
    if (!resolver->second->resolve(file)) {
        QV_LOG_INFO(kLogContextVFS, "Resolve {}: {} has no conflict.", method, X(path));
        return false;
    }
    return true;
}

}  // namespace quorvia
