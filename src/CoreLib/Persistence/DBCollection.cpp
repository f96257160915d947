#include "CoreLib/Persistence/DBCollection.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

FetchRequest DBCollection::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

}  // namespace quorvia
