/*
 * Records which container to erase, under both its server identifier and its record identifier,
 * together with its name and the owned-documents flag, and extends the equality, description and
 * archive of VFSCommand with these two fields.
 */
#include "CoreLib/VFS/Commands/VCIFolderErase.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Persistence/DBIFolder.h"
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
    // Two erases of one container that differ only in the flag are different commands, so both can
    // stand in a VFSCommandList.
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

// An absent identifier gives false, so only a present one can mark the container as new.
bool VCIFolderErase::neverReachedServer() const
{
    const auto& id = entityID();
    return id && PathUtil::isNewID(*id);
}

}  // namespace quorvia
