/*
 * Asks the data provider to take one document out of one collection. The constructor copies the
 * document's identifier from the file record, so run needs no record lookup, and both identifiers
 * go through the property list.
 */
#include "CoreLib/VFS/Commands/VCDocumentUnshare.h"

#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/PropertyList.h"

namespace quorvia {

VCDocumentUnshare::VCDocumentUnshare(std::string tenantID, const DBFile& file, std::string fromCollection)
    : collectionID_(std::move(fromCollection))
{
    setTenantID(std::move(tenantID));
    setEntityID(file.entityID());
    setEntityMID(file.objectID());
    // A file without a document leaves documentID_ empty.
    if (auto document = file.document())
        documentID_ = document->entityID();
}

void VCDocumentUnshare::run(VFSCommandQueue& queue)
{
    if (auto provider = dataProvider(queue))
        keep(provider->unshareDocument(documentID_, collectionID_));
}

void VCDocumentUnshare::encode(PlistDictionary& coder) const
{
    VFSCommand::encode(coder);
    coder["self.collectionID"] = collectionID_;
    coder["self.documentID"] = documentID_;
}

void VCDocumentUnshare::decode(const PlistDictionary& coder)
{
    VFSCommand::decode(coder);
    // A missing key becomes an empty string here and on the next line; decoding goes on.
    collectionID_ = CommandFields::decodeString(coder, "self.collectionID").value_or("");
    documentID_ = CommandFields::decodeString(coder, "self.documentID").value_or("");
}

}  // namespace quorvia
