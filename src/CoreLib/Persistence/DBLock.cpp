/*
 * Fetches lock records and ties them to their documents through the object store's "documents"
 * relationship, so a lock keeps no document list of its own and each call goes to the store.
 */
#include "CoreLib/Persistence/DBLock.h"

#include "CoreLib/Persistence/DBDocument.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

FetchRequest DBLock::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

std::vector<std::shared_ptr<DBDocument>> DBLock::documents() const { return relatedAll<DBDocument>("documents"); }

void DBLock::addDocumentsObject(const std::shared_ptr<DBDocument>& document) { addRelatedObject("documents", document); }

void DBLock::removeDocumentsObject(const std::shared_ptr<DBDocument>& document) { removeRelatedObject("documents", document); }

}  // namespace quorvia
