#pragma once

#include "CoreLib/Base/ArrayUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"

#include <memory>
#include <optional>
#include <string>

// What the recognisers share: the records behind a run of commands.
namespace quorvia::awr {

inline std::shared_ptr<DAOTenant> daoFor(const std::string& tenantID)
{
    auto manager = TenantManager::forTenant(tenantID);
    return manager ? manager->dao() : nullptr;
}

inline std::shared_ptr<DBFile> fileWithID(DAOTenant& dao, const std::optional<std::string>& id)
{
    return id ? dao.file().findByID(*id) : nullptr;
}

// The command at `offset` in the run, when it is of that kind.
template <class Kind>
std::shared_ptr<Kind> at(const VFSCommandList& list, Range range, std::size_t offset)
{
    return std::dynamic_pointer_cast<Kind>(list[range.location + offset]);
}

// The drive's path index still names the records as they were before a recogniser moved them.
inline void resetDrivePaths()
{
    if (auto drive = ServiceRegistry::shared().vfs())
        drive->resetPathIndex();
}

}  // namespace quorvia::awr
