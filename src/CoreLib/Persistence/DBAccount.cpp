/*
 * Builds the fetch request for account records and reaches an account's tenants through the
 * record's relationship.
 */
#include "CoreLib/Persistence/DBAccount.h"

#include "CoreLib/Persistence/DBTenant.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

FetchRequest DBAccount::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

// The key must stay the same here and in the add and remove calls below.
std::vector<std::shared_ptr<DBTenant>> DBAccount::tenants() const { return relatedAll<DBTenant>("tenants"); }

void DBAccount::addTenantsObject(const std::shared_ptr<DBTenant>& tenant) { addRelatedObject("tenants", tenant); }

void DBAccount::removeTenantsObject(const std::shared_ptr<DBTenant>& tenant) { removeRelatedObject("tenants", tenant); }

}  // namespace quorvia
