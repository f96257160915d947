#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_Default.h"

#include "CoreLib/Base/IgnoredFiles.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Log.h"

#include <typeinfo>
#include <unordered_map>

namespace quorvia {

bool AWR_Default::analyze(VFSCommandList& vfsCommands)
{
    // Every marker in one call, front to back, as calls one marker at a time would take them: a
    // copy of a thousand files looked through the list from its start for each marker.
    // Only an upload can equal the upload a marker becomes; the list's own insert compared each
    // new one with every member.
    std::unordered_multimap<std::uint64_t, const VFSCommand*> uploads;
    for (const auto& command : vfsCommands)
        if (typeid(*command) == typeid(VCFileUpload))
            uploads.emplace(command->hash(), command.get());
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
        const auto hash = upload->hash();
        bool equalStays = false;
        for (auto [at, end] = uploads.equal_range(hash); at != end && !equalStays; ++at)
            equalStays = at->second->isEqual(upload.get());
        removeCommands(vfsCommands, {i, 1}, upload, equalStays);
        // Not added when an equal upload is in the list already: the next command took its place.
        if (!equalStays) {
            uploads.emplace(hash, upload.get());
            ++i;
        }
    }
    return changed;
}

}  // namespace quorvia
