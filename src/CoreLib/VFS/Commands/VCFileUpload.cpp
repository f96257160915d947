/*
 * Sends a file's content through the data provider, after checking that its record exists, has no
 * conflict and is not to be ignored. The command has no fields of its own, so run looks everything
 * up by record identifier. willAddToQueue and didFinish keep the file's sync status count in step
 * with the queue.
 */
#include "CoreLib/VFS/Commands/VCFileUpload.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace quorvia {

VCFileUpload::VCFileUpload(std::string tenantID, const std::shared_ptr<DBFile>& file)
{
    setTenantID(std::move(tenantID));
    if (file) {
        setEntityID(file->entityID());
        setEntityMID(file->objectID());
    }
}

void VCFileUpload::run(VFSCommandQueue& queue)
{
    auto manager = tenantManager();
    auto dao = manager ? manager->dao() : nullptr;
    // An upload built without a record has no identifier; it gives a null file here and is dropped
    // below.
    auto file = dao && entityMID() ? dao->file().objectWithID(entityMID()) : nullptr;
    auto document = file ? file->document() : nullptr;
    if (!file || (document && document->hasConflict()) || file->shouldBeIgnoredForUpload()) {
        QV_LOG_INFO(kLogContextVFS, "Not performing upload because file {} is removed or in conflict or should be ignored.",
                    file ? X(file->filename()) : std::string());
        queue.removeExeCommand(*this);
        return;
    }
    auto provider = dataProvider(queue);
    if (!provider)
        return;
    // Uploads of the same file are cancelled before the new one starts, and the result is passed
    // on to upload.
    const bool cancelled = provider->cancelUploadsFor(*entityMID());
    keep(provider->upload(*entityMID(), cancelled));
}

void VCFileUpload::willAddToQueue()
{
    if (auto manager = statusManager()) {
        // The order matters: with push first, the pop would take away the entry just added.
        manager->pop(entityMID());
        manager->push(entityMID());
    }
    setAddedToQueueDate(mainQueue().now());
}

void VCFileUpload::didFinish()
{
    // A transfer that ended has dropped every pending item of the file and settled it: settling
    // it again would count its folder's children once more for nothing.
    auto manager = statusManager();
    // Without a manager or an identifier the registry cannot be asked, and the base method runs.
    if (manager && entityMID() && !manager->registry().contains(*entityMID()))
        return;
    VFSCommand::didFinish();
}

std::string VCFileUpload::description() const
{
    auto record = node();
    // The record may be gone when the text is made; the path is then empty.
    std::string path = record ? record->path().value_or("") : std::string();
    return std::string("<") + className() + ": " + VFSCommand::description() + " self.path=" + X(path) + ">";
}

}  // namespace quorvia
