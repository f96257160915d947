/*
 * Hands the lookups for tenants' conflicts and transfers to an object context and finds them again
 * by key, which must stay the same in both functions.
 */
#include "CoreLib/Persistence/TenantActivity.h"

#include "CoreLib/Persistence/ToldToContext.h"

namespace quorvia {

namespace {
constexpr const char* kTenantActivityKey = "TenantActivity";
}  // namespace

const TenantActivity& TenantActivity::of(const ManagedObjectContext* context) { return toldToContext<TenantActivity>(context, kTenantActivityKey); }

void TenantActivity::give(ManagedObjectContext& context, const std::shared_ptr<const TenantActivity>& activity) { tellContext(context, kTenantActivityKey, activity); }

}  // namespace quorvia
