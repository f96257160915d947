/*
 * Sends a folder's rename through the tenant's data provider, and lets a later rename take over
 * the start of an earlier one so that changesNothing can tell when the two cancel out.
 */
#include "CoreLib/VFS/Commands/VCFolderRename.h"

#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/PropertyList.h"

namespace quorvia {

VCFolderRename::VCFolderRename(std::string tenantID, ObjectID folder, std::string from, std::string to)
    : oldName_(std::move(from)), neuName_(std::move(to))
{
    setTenantID(std::move(tenantID));
    setEntityMID(std::move(folder));
}

void VCFolderRename::run(VFSCommandQueue& queue)
{
    if (auto provider = dataProvider(queue))
        keep(provider->renameFolder(*entityMID(), oldName_, neuName_));
}

// After A to B, a rename B to A becomes A to A here, for which changesNothing holds.
void VCFolderRename::startFrom(const VFSCommand& earlier)
{
    if (sameKindOfChange(*this, earlier))
        oldName_ = static_cast<const VCFolderRename&>(earlier).oldName_;
}

bool VCFolderRename::changesNothing() const
{
    return oldName_ == neuName_;
}

bool VCFolderRename::isEqualToCommand(const VFSCommand& other) const
{
    if (!VFSCommand::isEqualToCommand(other))
        return false;
    // isEqual has matched the exact classes before this cast; the base comparison doesn't check
    // them.
    const auto& rename = static_cast<const VCFolderRename&>(other);
    return oldName_ == rename.oldName_ && neuName_ == rename.neuName_;
}

void VCFolderRename::encode(PlistDictionary& coder) const
{
    VFSCommand::encode(coder);
    coder["_oldName"] = oldName_;
    coder["_neuName"] = neuName_;
}

void VCFolderRename::decode(const PlistDictionary& coder)
{
    VFSCommand::decode(coder);
    oldName_ = CommandFields::decodeString(coder, "_oldName").value_or("");
    neuName_ = CommandFields::decodeString(coder, "_neuName").value_or("");
}

}  // namespace quorvia
