/*
 * Picks out root folders by combining the stored root flag with the parent link or deletion mark;
 * failed fetches give empty lists.
 */
#include "CoreLib/Persistence/FolderDao.h"

namespace quorvia {

FolderDao::List FolderDao::findNoLongerRootFolders()
{
    return fetchWithPredicate(Predicate::notNil("parent") && Predicate::equal("root", V(true))).value_or(List{});
}

FolderDao::List FolderDao::findRootVisible()
{
    return fetchWithPredicate(Predicate::equal("root", V(true)) && Predicate::equal("markedForDeletion", V(false))).value_or(List{});
}

}  // namespace quorvia
