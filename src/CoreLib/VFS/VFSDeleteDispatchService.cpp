/*
 * Holds delete requests in the order they were added and finds them by entity identifier, passing
 * over those of the tenant kind.
 */
#include "CoreLib/VFS/VFSDeleteDispatchService.h"

#include "Platform/Dispatch.h"

#include <algorithm>

namespace quorvia {

void VFSDeleteDispatchService::addDeleteRequest(VFSDeleteRequest request)
{
    assertMain();
    requests_.push_back(std::move(request));
}

bool VFSDeleteDispatchService::containsRequestWithEntityID(const std::string& entityID) const
{
    // An empty identifier names nothing, so it must not match a request whose own is empty.
    if (entityID.empty())
        return false;
    return std::any_of(requests_.begin(), requests_.end(),
                       [&](const VFSDeleteRequest& r) { return r.kind != VFSDeleteRequest::Kind::Tenant && r.entityID == entityID; });
}

bool VFSDeleteDispatchService::removeDeleteRequestWithEntityID(const std::string& entityID)
{
    auto it = std::find_if(requests_.begin(), requests_.end(),
                           [&](const VFSDeleteRequest& r) { return r.kind != VFSDeleteRequest::Kind::Tenant && r.entityID == entityID; });
    if (it == requests_.end())
        return false;
    // Only the oldest match goes: with two requests for one identifier, the second stays and is
    // still found.
    requests_.erase(it);
    return true;
}

}  // namespace quorvia
