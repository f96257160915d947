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
    // Every marker in one call, front to back, as calls one marker at a time would take them: a
    // copy of a thousand files looked through the list from its start for each marker.
    bool changed = false;
    for (std::size_t i = 0; i < vfsCommands.size();) {
        const auto marker = std::dynamic_pointer_cast<VCReleaseFile>(vfsCommands[i]);
        if (!marker) {
            ++i;
            continue;
        }
        changed = true;
        if (IgnoredFiles::shouldIgnoreForUpload(marker->path())) {
            QV_LOG_INFO(kLogContextVFS, "Ignoring release command for upload: {}", marker->description());
            marker->didFinish();
            vfsCommands.removeAt(i);
            continue;
        }
        auto manager = TenantManager::forTenant(marker->tenantID());
        auto dao = manager ? manager->dao() : nullptr;
        auto file = dao ? dao->file().objectWithID(marker->entityMID()) : nullptr;
        auto upload = std::make_shared<VCFileUpload>(marker->tenantID(), file);
        removeCommands(vfsCommands, {i, 1}, upload);
        // Not added when an equal upload is in the list already: the next command took its place.
        if (i < vfsCommands.size() && vfsCommands[i] == upload)
            ++i;
    }
    return changed;
}

}  // namespace quorvia
