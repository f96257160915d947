#include "CoreLib/Persistence/DBFolder.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

FetchRequest DBFolder::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

}  // namespace quorvia
