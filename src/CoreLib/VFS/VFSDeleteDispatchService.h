#pragma once

#include <string>
#include <vector>

namespace quorvia {

// A removal on the drive waiting to become a server command.
struct VFSDeleteRequest {
    enum class Kind { Tenant, Collection, Folder, File };
    Kind kind;
    std::string tenantID;
    std::string entityID;
    std::string parentID;
    std::string name;
};

// The delete dispatch as the drive uses it. Until the dispatch turns requests into commands,
// it keeps them; a kept request hides its node from the drive. Main thread.
class VFSDeleteDispatchService {
public:
    void addDeleteRequest(VFSDeleteRequest request);
    bool containsRequestWithEntityID(const std::string& entityID) const;
    // Withdraws the request of that entity; whether there was one.
    bool removeDeleteRequestWithEntityID(const std::string& entityID);
    const std::vector<VFSDeleteRequest>& requests() const { return requests_; }

private:
    std::vector<VFSDeleteRequest> requests_;
};

}  // namespace quorvia
