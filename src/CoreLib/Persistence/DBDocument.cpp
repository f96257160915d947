#include "CoreLib/Persistence/DBDocument.h"

#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBLink.h"
#include "CoreLib/Persistence/DBLock.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

FetchRequest DBDocument::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

std::shared_ptr<DBLink> DBDocument::link() const { return related<DBLink>("link"); }

void DBDocument::setLink(const std::shared_ptr<DBLink>& link) { setRelatedObject("link", link); }

std::vector<std::shared_ptr<DBLock>> DBDocument::locks() const { return relatedAll<DBLock>("locks"); }

void DBDocument::addLocksObject(const std::shared_ptr<DBLock>& lock) { addRelatedObject("locks", lock); }

void DBDocument::removeLocksObject(const std::shared_ptr<DBLock>& lock) { removeRelatedObject("locks", lock); }

std::vector<std::shared_ptr<DBFile>> DBDocument::files() const { return relatedAll<DBFile>("files"); }

std::string DBDocument::tenantID() const
{
    auto context = managedObjectContext();
    return context ? context->tenantID() : std::string();
}

}  // namespace quorvia
