#include "CoreLib/Persistence/TenantActivity.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

namespace {
constexpr const char* kTenantActivityKey = "TenantActivity";
}  // namespace

const TenantActivity& TenantActivity::of(const ManagedObjectContext* context)
{
    static const TenantActivity none;
    for (; context; context = context->parentContext().get())
        if (auto found = context->associatedObject(kTenantActivityKey))
            return *static_cast<const TenantActivity*>(found.get());
    return none;
}

void TenantActivity::give(ManagedObjectContext& context, const std::shared_ptr<const TenantActivity>& activity)
{
    context.setAssociatedObject(kTenantActivityKey, std::const_pointer_cast<TenantActivity>(activity));
}

}  // namespace quorvia
