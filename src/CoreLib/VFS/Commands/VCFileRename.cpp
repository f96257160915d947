/*
 * Renames a file's document on the server, or turns the rename into an upload when a file leaves a
 * temporary name for a real one. The old name is the last component of source_, while neuName_ is
 * compared and sent as it stands. startFrom can take over the origin of an earlier rename, after
 * which changesNothing tells whether the file is back at its first name.
 */
#include "CoreLib/VFS/Commands/VCFileRename.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/IgnoredFiles.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Log.h"
#include "Platform/PropertyList.h"

namespace quorvia {

VCFileRename::VCFileRename(std::string tenantID, const DBFile& file, std::string from, std::string to)
    : source_(std::move(from)), neuName_(std::move(to))
{
    setTenantID(std::move(tenantID));
    setEntityID(file.entityID());
    setEntityMID(file.objectID());
}

void VCFileRename::run(VFSCommandQueue& queue)
{
    auto file = std::dynamic_pointer_cast<DBFile>(node());
    // A file written under a temporary name (never sent under it) and renamed to a name of its
    // own after its write was taken: the rename is when it becomes a document, sent now.
    const auto oldName = PathUtil::lastPathComponent(source_);
    // A file that already has a document fails this test and goes on to the ordinary rename below.
    // The new name must pass both name tests, as the upload would otherwise be for a name that is
    // itself not to be sent.
    if (file && !file->entityID().empty() && !file->document() && !file->appleDouble() &&
        (PathUtil::hasAtomicWritePattern(oldName) || IgnoredFiles::shouldIgnoreForUpload(oldName)) &&
        !PathUtil::hasAtomicWritePattern(neuName_) && !IgnoredFiles::shouldIgnoreForUpload(neuName_)) {
        QV_LOG_INFO(kLogContextVFS, "Sending {}, written under a temporary name", X(neuName_));
        // The rename leaves the queue before the upload is added, so the upload alone stands for
        // this change.
        queue.removeExeCommand(*this);
        queue.addCommand(std::make_shared<VCFileUpload>(tenantID(), file));
        return;
    }
    // Without a document there is nothing on the server to rename, and a temporary or ignored new
    // name is not sent.
    if (!file || file->entityID().empty() || PathUtil::hasAtomicWritePattern(neuName_) ||
        IgnoredFiles::shouldIgnoreForUpload(neuName_) || !file->document()) {
        QV_LOG_INFO(kLogContextVFS, "Ignoring VCFileRename for filename: {}", X(neuName_));
        queue.removeExeCommand(*this);
        return;
    }
    if (auto provider = dataProvider(queue))
        keep(provider->renameFile(*entityMID(), PathUtil::lastPathComponent(source_), neuName_));
}

void VCFileRename::startFrom(const VFSCommand& earlier)
{
    // Only the origin is taken over and neuName_ stays. If the earlier command went from a.txt to
    // b.txt and this one from b.txt to c.txt, this one now goes from a.txt to c.txt. The test also
    // guards the cast.
    if (sameKindOfChange(*this, earlier))
        source_ = static_cast<const VCFileRename&>(earlier).source_;
}

bool VCFileRename::changesNothing() const
{
    // The comparison is exact, so a.txt to A.txt still counts as a change.
    return PathUtil::lastPathComponent(source_) == neuName_;
}

bool VCFileRename::isEqualToCommand(const VFSCommand& other) const
{
    if (!VFSCommand::isEqualToCommand(other))
        return false;
    const auto& rename = static_cast<const VCFileRename&>(other);
    // The whole source path is compared here, unlike in changesNothing, so the same old name in
    // two folders makes two different renames.
    return source_ == rename.source_ && neuName_ == rename.neuName_;
}

std::string VCFileRename::description() const
{
    return descriptionAdding("self.source=" + X(source_) + ", self.neuName=" + X(neuName_));
}

void VCFileRename::encode(PlistDictionary& coder) const
{
    VFSCommand::encode(coder);
    coder["_source"] = source_;
    coder["_neuName"] = neuName_;
}

void VCFileRename::decode(const PlistDictionary& coder)
{
    VFSCommand::decode(coder);
    source_ = CommandFields::decodeString(coder, "_source").value_or("");
    neuName_ = CommandFields::decodeString(coder, "_neuName").value_or("");
}

}  // namespace quorvia
