/*
 * Renames a collection on the server and lets successive renames be folded together. startFrom
 * takes over the starting names of an earlier rename, after which changesNothing can tell whether
 * the combined rename leads back to where it began. run sends the new name with both old ones.
 */
#include "CoreLib/VFS/Commands/VCCollectionRename.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/PropertyList.h"

namespace quorvia {

VCCollectionRename::VCCollectionRename(std::string tenantID, ObjectID collection, std::string toName,
                                       std::string oldName, std::string oldFilename)
    : neuName_(std::move(toName)), oldName_(std::move(oldName)), oldFilename_(std::move(oldFilename))
{
    setTenantID(std::move(tenantID));
    setEntityMID(std::move(collection));
}

void VCCollectionRename::run(VFSCommandQueue& queue)
{
    if (auto provider = dataProvider(queue))
        keep(provider->renameCollection(*entityMID(), neuName_, oldName_, oldFilename_));
}

void VCCollectionRename::startFrom(const VFSCommand& earlier)
{
    // Guards the cast below: a command of another kind leaves this one untouched.
    if (!sameKindOfChange(*this, earlier))
        return;
    const auto& rename = static_cast<const VCCollectionRename&>(earlier);
    // Only the starting point is taken over; the target stays. A rename from A to B followed by B
    // to C becomes A to C.
    oldName_ = rename.oldName_;
    oldFilename_ = rename.oldFilename_;
}

bool VCCollectionRename::changesNothing() const
{
    // Compared with the old filename, not the old name. After A to B and B to A are folded, with A
    // as the filename, both sides are A and the answer is true.
    return neuName_ == oldFilename_;
}

bool VCCollectionRename::isEqualToCommand(const VFSCommand& other) const
{
    if (!VFSCommand::isEqualToCommand(other))
        return false;
    const auto& rename = static_cast<const VCCollectionRename&>(other);
    // The old filename is left out, so two renames differing only there count as equal.
    return neuName_ == rename.neuName_ && oldName_ == rename.oldName_;
}

std::string VCCollectionRename::description() const
{
    return descriptionAdding("self.neuName=" + X(neuName_) + ", self.oldFilename=" + X(oldFilename_));
}

void VCCollectionRename::encode(PlistDictionary& coder) const
{
    VFSCommand::encode(coder);
    coder["self.neuName"] = neuName_;
    coder["self.oldName"] = oldName_;
    coder["self.oldFilename"] = oldFilename_;
}

void VCCollectionRename::decode(const PlistDictionary& coder)
{
    VFSCommand::decode(coder);
    // Missing keys decode to empty strings, so reading an incomplete record does not fail here.
    neuName_ = CommandFields::decodeString(coder, "self.neuName").value_or("");
    oldName_ = CommandFields::decodeString(coder, "self.oldName").value_or("");
    oldFilename_ = CommandFields::decodeString(coder, "self.oldFilename").value_or("");
}

}  // namespace quorvia
