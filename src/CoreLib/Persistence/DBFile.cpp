#include "CoreLib/Persistence/DBFile.h"

#include "CoreLib/Persistence/DBDocument.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

FetchRequest DBFile::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

std::shared_ptr<DBDocument> DBFile::document() const { return related<DBDocument>("document"); }

void DBFile::setDocument(const std::shared_ptr<DBDocument>& document) { setRelatedObject("document", document); }

}  // namespace quorvia
