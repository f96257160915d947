#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

namespace quorvia {

class ServiceRegistry;

// A small read that tells whether a tenant made invalid by two-factor enforcement answers again;
// when it does, the tenant becomes valid and its timeline starts. Never asks twice.
class DPCheckTenantValidity : public DPUnit {
public:
    explicit DPCheckTenantValidity(ServiceRegistry& registry);

    std::string path() const override { return "collections"; }
    nlohmann::json params() const override { return {{"fields", "id"}}; }
    void retry() override;
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

private:
    std::shared_ptr<DPCheckTenantValidity> self();

    ServiceRegistry& registry_;
};

}  // namespace quorvia
