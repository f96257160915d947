/*
 * Carries the creation of a collection from the drive to the server. run either drops the command
 * because of its name or queues the creation and passes the operation's identifier to keep. encode
 * and decode store the name beside the base class's fields, under a key both must share.
 */
#include "CoreLib/VFS/Commands/VCCollectionCreate.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/IgnoredFiles.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Log.h"
#include "Platform/PropertyList.h"

#include <fmt/format.h>

namespace quorvia {

VCCollectionCreate::VCCollectionCreate(std::string tenantID, std::string collectionName, ObjectID collection)
    : collectionName_(std::move(collectionName))
{
    setTenantID(std::move(tenantID));
    setEntityMID(std::move(collection));
}

void VCCollectionCreate::run(VFSCommandQueue& queue)
{
    // An empty or ignored name will not become acceptable by waiting, so the command leaves the
    // queue instead of being tried again. The return matters: nothing may be queued for a removed
    // command.
    if (collectionName_.empty() || IgnoredFiles::shouldIgnoreFolderUploadForName(collectionName_)) {
        QV_LOG_WARN(kLogContextVFS, "Not executing VCCollectionCreate because of name: {}", X(collectionName_));
        queue.removeExeCommand(*this);
        return;
    }
    // Without a provider nothing is queued and the command is not removed here.
    if (auto provider = dataProvider(queue))
        keep(provider->createCollection(collectionName_, *entityMID()));
}

bool VCCollectionCreate::isEqualToCommand(const VFSCommand& other) const
{
    if (!VFSCommand::isEqualToCommand(other))
        return false;
    // The cast is valid only if the base comparison has already established that both commands are
    // of the same class.
    return collectionName_ == static_cast<const VCCollectionCreate&>(other).collectionName_;
}

std::string VCCollectionCreate::description() const
{
    return descriptionAdding(fmt::format("{}, self.collectionName={}", static_cast<const void*>(this), X(collectionName_)));
}

void VCCollectionCreate::encode(PlistDictionary& coder) const
{
    VFSCommand::encode(coder);
    coder["self.collectionName"] = collectionName_;
}

void VCCollectionCreate::decode(const PlistDictionary& coder)
{
    VFSCommand::decode(coder);
    // A missing name decodes to an empty one, which run then drops.
    collectionName_ = CommandFields::decodeString(coder, "self.collectionName").value_or("");
}

}  // namespace quorvia
