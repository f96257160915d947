/*
 * Finds a collection by file name, skipping those marked for deletion; null when nothing matches,
 * the first when several do.
 */
#include "CoreLib/Persistence/CollectionDao.h"

namespace quorvia {

CollectionDao::Ptr CollectionDao::findByFilename(const std::string& filename)
{
    auto found = fetchWithPredicate(Predicate::equal("filename", V(filename)) && Predicate::equal("markedForDeletion", V(false)));
    return found && !found->empty() ? found->front() : nullptr;
}

}  // namespace quorvia
