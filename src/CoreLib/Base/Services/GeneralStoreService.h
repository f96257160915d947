#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvia {

// What the application core needs of the general store and its data-access objects.
class GeneralStoreService {
public:
    virtual ~GeneralStoreService() = default;
    // Whether the store holds at least one tenant.
    virtual bool hasTenants() = 0;
    // The tenants the client runs: those neither expired nor cancelled and marked valid, and
    // those held until the service lets the person in again.
    virtual std::vector<std::string> servedTenantIDs() = 0;
    // The tenant's folder name on the drive; nothing for an unknown tenant.
    virtual std::optional<std::string> tenantFilename(const std::string& tenantID) = 0;
};

}  // namespace quorvia
