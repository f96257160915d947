/*
 * Fetches documents whose remoteConflictVersion is set; a failed fetch gives an empty list.
 */
#include "CoreLib/Persistence/DocumentDao.h"

namespace quorvia {

DocumentDao::List DocumentDao::findConflicted() { return fetchWithPredicate(Predicate::notNil("remoteConflictVersion")).value_or(List{}); }

}  // namespace quorvia
