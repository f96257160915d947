#include "CoreLib/Persistence/DBIFolder.h"

#include "CoreLib/Persistence/DBLink.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

FetchRequest DBIFolder::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

std::vector<std::shared_ptr<DBNode>> DBIFolder::children() const { return relatedAll<DBNode>("children"); }

void DBIFolder::addChildrenObject(const std::shared_ptr<DBNode>& child) { addRelatedObject("children", child); }

void DBIFolder::removeChildrenObject(const std::shared_ptr<DBNode>& child) { removeRelatedObject("children", child); }

std::shared_ptr<DBLink> DBIFolder::link() const { return related<DBLink>("link"); }

void DBIFolder::setLink(const std::shared_ptr<DBLink>& link) { setRelatedObject("link", link); }

}  // namespace quorvia
