#include "CoreLib/VFS/Commands/VCIFolderErase.h"

#include "CoreLib/Main/Anonymizer.h"
#include "CoreLib/Main/TenantManager.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Util/PathUtil.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/PropertyList.h"

namespace quorvia {

VCIFolderErase::VCIFolderErase(std::string tenantID, const DBIFolder& iFolder, bool onlyOwnedDocuments)
    : name_(iFolder.filename()), deleteOnlyOwnedDocuments_(onlyOwnedDocuments)
{
    setTenantID(std::move(tenantID));
    setEntityID(iFolder.entityID());
    setEntityMID(iFolder.objectID());
}

bool VCIFolderErase::isEqualToCommand(const VFSCommand& other) const
{
    if (!VFSCommand::isEqualToCommand(other))
        return false;
    const auto& erase = static_cast<const VCIFolderErase&>(other);
    return name_ == erase.name_ && deleteOnlyOwnedDocuments_ == erase.deleteOnlyOwnedDocuments_;
}

std::string VCIFolderErase::description() const
{
    return descriptionAdding("self.name=" + X(name_));
}

void VCIFolderErase::encode(PlistDictionary& coder) const
{
    VFSCommand::encode(coder);
    coder["name"] = name_;
    coder["deleteOnlyOwnedDocuments"] = deleteOnlyOwnedDocuments_;
}

void VCIFolderErase::decode(const PlistDictionary& coder)
{
    VFSCommand::decode(coder);
    name_ = CommandFields::decodeString(coder, "name").value_or("");
    deleteOnlyOwnedDocuments_ = CommandFields::decodeBool(coder, "deleteOnlyOwnedDocuments");
}

namespace {

// A container that never reached the server is only removed from the mirror.
template <class Dao>
bool eraseLocally(const VFSCommand& command, Dao& (DAOTenant::*daoOf)())
{
    const auto& entityID = command.entityID();
    if (!entityID || !PathUtil::isNewID(*entityID))
        return false;
    if (auto manager = TenantManager::forTenant(command.tenantID()))
        if (auto dao = manager->dao())
            ((*dao).*daoOf)().deleteEntityWithID(AttributeValue{*entityID}, true);
    return true;
}

}  // namespace

void VCCollectionErase::run(VFSCommandQueue& queue)
{
    if (eraseLocally(*this, &DAOTenant::collection)) {
        queue.removeExeCommand(*this);
        return;
    }
    if (auto provider = dataProvider(queue))
        keep(provider->eraseCollection(entityID().value_or(""), deleteOnlyOwnedDocuments()));
}

void VCFolderErase::run(VFSCommandQueue& queue)
{
    if (eraseLocally(*this, &DAOTenant::folder)) {
        queue.removeExeCommand(*this);
        return;
    }
    if (auto provider = dataProvider(queue))
        keep(provider->eraseFolder(entityID().value_or(""), true));
}

}  // namespace quorvia
