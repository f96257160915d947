/*
 * Keeps a main-thread map from file to container, where each entry can be taken once.
 */
#include "CoreLib/DataProvider/Documents/NewDocumentPlacements.h"

#include "Platform/MainQueue.h"

#include <map>

namespace quorvia::NewDocumentPlacements {

namespace {

std::map<ObjectID, ObjectID>& placements()
{
    static std::map<ObjectID, ObjectID> placements;
    return placements;
}

}  // namespace

void record(const ObjectID& fileMID, const ObjectID& containerMID)
{
    assertMain();
    // A second record for the same file replaces the first.
    placements()[fileMID] = containerMID;
}

std::optional<ObjectID> take(const ObjectID& fileMID)
{
    assertMain();
    auto found = placements().find(fileMID);
    if (found == placements().end())
        return std::nullopt;
    // Copied before the erase, which invalidates the iterator and destroys the entry.
    auto container = found->second;
    placements().erase(found);
    return container;
}

}  // namespace quorvia::NewDocumentPlacements
