#pragma once

#include <cstdint>
#include <memory>

namespace quorvia {

class DBTenant;
class ServiceRegistry;

// Asks the service whether it lets the person into each held tenant (refused, or blocked by
// two-factor enforcement) again: every kTenantTokenValidationInterval while any tenant is held,
// and at once when the service answers again after an outage, whatever the person looks at (the
// tenants' listing asks too, within the same interval). When it does, `DPCheckTenantValidity`
// brings the tenant back and announces it as a renewed sign-in. Rests while nothing is held.
// Main thread.
class HeldTenantProbe : public std::enable_shared_from_this<HeldTenantProbe> {
public:
    explicit HeldTenantProbe(ServiceRegistry& registry);
    ~HeldTenantProbe();
    HeldTenantProbe(const HeldTenantProbe&) = delete;
    HeldTenantProbe& operator=(const HeldTenantProbe&) = delete;

    // Observes the service's return, and runs when a stored tenant is held already (a restart).
    void start();
    // A tenant was held just now: the probe runs until none is.
    void tenantHeld();

    // Asks for `tenant` when it is held and, unless `evenIfRecent`, was last asked at least the
    // interval ago; answers whether it asked.
    static bool probeIfDue(DBTenant& tenant, ServiceRegistry& registry, bool evenIfRecent = false);

private:
    // Asks for every held tenant that is due, then comes back when the next one is; stops when
    // none is held.
    void round(std::uint64_t armed, bool evenIfRecent);
    void arm(double delay);

    ServiceRegistry& registry_;
    std::uint64_t armed_ = 0;  // main thread: the scheduled round; 0 when resting
    std::uint64_t rounds_ = 0;  // main thread
};

}  // namespace quorvia
