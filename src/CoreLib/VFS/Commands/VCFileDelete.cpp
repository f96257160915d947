/*
 * Deletes a file that was removed on the drive, choosing between a server request and local
 * cleanup by whether its record has a document when the command runs. With a document, the
 * provider's result is handed to keep. Without one, the content, the record and the queue entry
 * are removed here, and the former parent folder is told afterwards.
 */
#include "CoreLib/VFS/Commands/VCFileDelete.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Log.h"
#include "Platform/PropertyList.h"

namespace quorvia {

VCFileDelete::VCFileDelete(std::string tenantID, const std::shared_ptr<DBFile>& file, std::string path)
    : path_(std::move(path))
{
    setTenantID(std::move(tenantID));
    if (!file)
        return;
    setEntityID(file->entityID());
    setEntityMID(file->objectID());
    if (auto parent = file->parent())
        parentMID_ = parent->objectID();
    if (auto document = file->document())
        documentID_ = document->entityID();
}

void VCFileDelete::run(VFSCommandQueue& queue)
{
    // The record is looked up afresh, as the command holds only identifiers. A missing manager,
    // DAO or record gives null and leads to the local branch.
    auto manager = tenantManager();
    auto dao = manager ? manager->dao() : nullptr;
    auto file = dao ? dao->file().findByID(entityID()) : nullptr;
    if (file && file->document()) {
        if (auto provider = dataProvider(queue))
            keep(provider->deleteFile(entityID().value_or(""), file->document()->entityID()));
        return;
    }
    // Only here: the record and its content go, nothing is sent.
    std::shared_ptr<DBIFolder> parent = file ? file->parent() : nullptr;
    // The parent was fetched above because it is needed after the record is deleted.
    if (file) {
        // The person deleted it: its content goes through the keeper, as every content removal does.
        if (auto directory = file->dataDirectoryURL())
            ContentKeeper::of(ServiceRegistry::shared()).removeChosen(*directory, *file, "deleted on the drive");
        // The record goes after its content, since finding the directory and calling the keeper
        // both need it.
        dao->file().deleteObject(file, true);
    }
    queue.removeExeCommand(*this);
    if (parent) {
        auto effects = SyncStatusEffects::forTenant(tenantID(), ServiceRegistry::shared());
        parent->childBecameUnsynced(effects);
    }
}

bool VCFileDelete::isEqualToCommand(const VFSCommand& other) const
{
    if (!VFSCommand::isEqualToCommand(other))
        return false;
    // The cast relies on the base comparison accepting no command of another class.
    return path_ == static_cast<const VCFileDelete&>(other).path_;
}

std::uint64_t VCFileDelete::hash() const
{
    // Mixes in the path because equality compares it too.
    return VFSCommand::hash() * 31 + CommandFields::hashOf(path_);
}

std::string VCFileDelete::description() const
{
    return descriptionAdding("self.path=" + X(path_));
}

void VCFileDelete::encode(PlistDictionary& coder) const
{
    VFSCommand::encode(coder);
    coder["_path"] = path_;
}

void VCFileDelete::decode(const PlistDictionary& coder)
{
    VFSCommand::decode(coder);
    path_ = CommandFields::decodeString(coder, "_path").value_or("");
}

}  // namespace quorvia
