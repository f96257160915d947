#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

namespace quorvia {

class ServiceRegistry;

// Reads a tenant's "archiving" and "unarchiving" settings into its `TenantSettings`. A failure
// keeps the settings the tenant had.
class DPTenantSettings : public DPUnit {
public:
    explicit DPTenantSettings(ServiceRegistry& registry);

    std::string path() const override;
    void retry() override { GET(); }
    HttpSession::Success successBlock() override;

private:
    std::shared_ptr<DPTenantSettings> self();

    ServiceRegistry& registry_;
};

}  // namespace quorvia
