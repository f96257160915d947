/*
 * Sends the move of a folder into another folder or to the top of a collection. The target is
 * destinationFolder_ when that is set and collection_ otherwise, while sourceParent_ is one
 * identifier for whichever kind of parent the folder came from. An instance with
 * moveOverExistingFolder_ set is a marker, which run drops unsent. The parents are archived, but
 * the paths are not.
 */
#include "CoreLib/VFS/Commands/VCFolderMove.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Log.h"
#include "Platform/PropertyList.h"

namespace quorvia {

VCFolderMove::VCFolderMove(std::string tenantID, const DBFolder& folder, std::optional<ObjectID> source,
                           std::optional<ObjectID> destination, std::optional<ObjectID> inCollection,
                           std::string sourcePath, std::string destPath)
    : destinationFolder_(std::move(destination)),
      collection_(std::move(inCollection)),
      sourcePath_(std::move(sourcePath)),
      destPath_(std::move(destPath)),
      sourceParent_(std::move(source))
{
    setTenantID(std::move(tenantID));
    setEntityID(folder.entityID());
    setEntityMID(folder.objectID());
}

void VCFolderMove::run(VFSCommandQueue& queue)
{
    if (moveOverExistingFolder_) {
        // The recogniser folds every marker; one that is left has nothing to send, and waiting
        // in the running set for an end that never comes would keep its node syncing.
        QV_LOG_WARN(kLogContextVFS, "Dropping leftover folder-move marker: {}", description());
        queue.removeExeCommand(*this);
        return;
    }
    // The folder and the collection are passed separately, so the provider can tell a move into a
    // folder from one to the collection itself.
    if (auto provider = dataProvider(queue))
        keep(provider->moveFolder(*entityMID(), sourceParent_, destinationFolder_, collection_));
}

void VCFolderMove::startFrom(const VFSCommand& earlier)
{
    // Hands over the members that say where a move began, so that this move can start where the
    // earlier one did.
    startMoveFrom(*this, earlier, &VCFolderMove::sourceParent_, &VCFolderMove::sourcePath_);
}

bool VCFolderMove::changesNothing() const
{
    // The source is compared with the real target. Take a folder moved from collection C into
    // folder F and then back to C: with the source taken over from the first move, it has source
    // C, no destination folder and collection C, so nothing changes. When a destination folder is
    // set, the collection plays no part.
    return !moveOverExistingFolder_ && sourceParent_ == (destinationFolder_ ? destinationFolder_ : collection_);
}

bool VCFolderMove::isEqualToCommand(const VFSCommand& other) const
{
    if (!VFSCommand::isEqualToCommand(other))
        return false;
    const auto& move = static_cast<const VCFolderMove&>(other);
    // The source is left out, so two moves of one folder to the same place can be equal wherever
    // they started.
    return destinationFolder_ == move.destinationFolder_ && collection_ == move.collection_;
}

std::uint64_t VCFolderMove::hash() const
{
    using namespace CommandFields;
    // Covers the two members that equality compares. The multiplication between them makes their
    // order count, so a folder and a collection that swap places normally give another hash.
    return (VFSCommand::hash() * 31 + hashOf(destinationFolder_)) * 31 + hashOf(collection_);
}

std::string VCFolderMove::description() const
{
    return descriptionAdding("self.sourcePath=" + X(sourcePath_) + ", self.destPath=" + X(destPath_));
}

void VCFolderMove::encode(PlistDictionary& coder) const
{
    VFSCommand::encode(coder);
    CommandFields::encodeMID(coder, "destFolderMID_URIRepresentation", destinationFolder_);
    CommandFields::encodeMID(coder, "collectionMID_URIRepresentation", collection_);
    // Kept so that a refusal after a restart can still put the folder back.
    CommandFields::encodeMID(coder, "sourceParentMID_URIRepresentation", sourceParent_);
}

void VCFolderMove::decode(const PlistDictionary& coder)
{
    VFSCommand::decode(coder);
    // The base part must be decoded first, because tenantID() is needed to read the identifiers.
    // The paths have no keys and stay as they were, which is empty in a new object.
    destinationFolder_ = CommandFields::decodeMID(coder, "destFolderMID_URIRepresentation", tenantID());
    collection_ = CommandFields::decodeMID(coder, "collectionMID_URIRepresentation", tenantID());
    sourceParent_ = CommandFields::decodeMID(coder, "sourceParentMID_URIRepresentation", tenantID());
}

}  // namespace quorvia
