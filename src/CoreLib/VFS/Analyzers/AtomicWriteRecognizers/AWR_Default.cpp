#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_Default.h"

#include "CoreLib/Base/IgnoredFiles.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Log.h"

namespace quorvia {

bool AWR_Default::analyze(VFSCommandList& vfsCommands)
{
    for (std::size_t i = 0; i < vfsCommands.size(); ++i) {
        const auto marker = std::dynamic_pointer_cast<VCReleaseFile>(vfsCommands[i]);
        if (!marker)
            continue;
        if (IgnoredFiles::shouldIgnoreForUpload(marker->path())) {
            QV_LOG_INFO(kLogContextVFS, "Ignoring release command for upload: {}", marker->description());
            marker->didFinish();
            vfsCommands.removeAt(i);
            return true;
        }
        auto manager = TenantManager::forTenant(marker->tenantID());
        auto dao = manager ? manager->dao() : nullptr;
        auto file = dao ? dao->file().objectWithID(marker->entityMID()) : nullptr;
        removeCommands(vfsCommands, {i, 1}, std::make_shared<VCFileUpload>(marker->tenantID(), file));
        return true;
    }
    return false;
}

}  // namespace quorvia
