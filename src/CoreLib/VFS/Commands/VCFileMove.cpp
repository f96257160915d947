/*
 * Sends a file's move from one parent to another through the data provider, or drops the command
 * when there is nothing to send. Parents are held as record identifiers, and these decide equality
 * and whether anything changes. The two paths are not archived, so a command decoded into a new
 * object has them empty. An instance with moveOverExistingFile_ set is a marker that run drops
 * before any lookup.
 */
#include "CoreLib/VFS/Commands/VCFileMove.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Log.h"
#include "Platform/PropertyList.h"

#include <fmt/format.h>

namespace quorvia {

VCFileMove::VCFileMove(std::string tenantID, const DBFile& file, std::optional<ObjectID> from,
                       std::optional<ObjectID> to, std::string sourcePath, std::string destinationPath)
    : sourceMID_(std::move(from)),
      destinationMID_(std::move(to)),
      sourcePath_(std::move(sourcePath)),
      destinationPath_(std::move(destinationPath))
{
    setTenantID(std::move(tenantID));
    setEntityID(file.entityID());
    setEntityMID(file.objectID());
}

void VCFileMove::run(VFSCommandQueue& queue)
{
    if (moveOverExistingFile_) {
        QV_LOG_ERROR(kLogContextVFS, "VCFileMove.run() invoked when overwriting file. Aborting!");
        queue.removeExeCommand(*this);
        return;
    }
    auto manager = tenantManager();
    auto dao = manager ? manager->dao() : nullptr;
    auto file = dao ? dao->file().findByID(entityID()) : nullptr;
    auto provider = dataProvider(queue);
    const bool hasDocument = file && file->document();
    // A file without a document may still move while its upload is in progress. With neither a
    // document nor a running upload the command is dropped; with an upload running it goes on to
    // moveFile.
    if (!hasDocument && !(file && provider && provider->uploadInProgressForFile(file->objectID()))) {
        QV_LOG_INFO(kLogContextVFS, "Ignoring VCFileMove.");
        queue.removeExeCommand(*this);
        return;
    }
    if (provider)
        keep(provider->moveFile(*entityMID(), sourceMID_, destinationMID_));
}

void VCFileMove::willAddToQueue()
{
    if (moveOverExistingFile_)
        return;
    VFSCommand::willAddToQueue();
}

void VCFileMove::startFrom(const VFSCommand& earlier)
{
    // The helper gets pointers to the two members that say where a move began. Once A has replaced
    // B as the source, a move from B to C reads A to C.
    startMoveFrom(*this, earlier, &VCFileMove::sourceMID_, &VCFileMove::sourcePath_);
}

bool VCFileMove::changesNothing() const
{
    // A move from A to B and back to A, with its source taken over from the first step, has A at
    // both ends and counts as no change. Two unset parents also compare equal. A marker is never
    // reported as unchanged, even when its ends match.
    return !moveOverExistingFile_ && sourceMID_ == destinationMID_;
}

bool VCFileMove::isEqualToCommand(const VFSCommand& other) const
{
    if (!VFSCommand::isEqualToCommand(other))
        return false;
    const auto& move = static_cast<const VCFileMove&>(other);
    return moveOverExistingFile_ == move.moveOverExistingFile_ && overwrittenFileID_ == move.overwrittenFileID_ &&
           sourceMID_ == move.sourceMID_ && destinationMID_ == move.destinationMID_;
}

std::uint64_t VCFileMove::hash() const
{
    using namespace CommandFields;
    std::uint64_t h = VFSCommand::hash();
    // Only members that equality compares are mixed in. Adding one that equality ignores, such as
    // a path, would let equal commands hash differently.
    h = h * 31 + (moveOverExistingFile_ ? 1 : 0);
    h = h * 31 + hashOf(overwrittenFileID_);
    h = h * 31 + hashOf(sourceMID_);
    h = h * 31 + hashOf(destinationMID_);
    return h;
}

std::string VCFileMove::description() const
{
    return descriptionAdding(fmt::format("moef={}, src={}, dest={}", moveOverExistingFile_ ? 1 : 0, X(sourcePath_),
                                         X(destinationPath_)));
}

void VCFileMove::encode(PlistDictionary& coder) const
{
    VFSCommand::encode(coder);
    CommandFields::encodeMID(coder, "sourceMID_URIRepresentation", sourceMID_);
    CommandFields::encodeMID(coder, "destinationMID_URIRepresentation", destinationMID_);
}

void VCFileMove::decode(const PlistDictionary& coder)
{
    VFSCommand::decode(coder);
    // Reading these identifiers needs tenantID(), so the base part has to be decoded first.
    sourceMID_ = CommandFields::decodeMID(coder, "sourceMID_URIRepresentation", tenantID());
    destinationMID_ = CommandFields::decodeMID(coder, "destinationMID_URIRepresentation", tenantID());
}

}  // namespace quorvia
