#pragma once

namespace quorvia {

// What the tenant manager needs of a tenant's `TenantSettings`.
class TenantSettingsService {
public:
    virtual ~TenantSettingsService() = default;
    virtual void tearDown() = 0;
};

}  // namespace quorvia
