#include "CoreLib/Persistence/RecordTenant.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"

namespace quorvia {

namespace {
constexpr const char* kRecordTenantKey = "RecordTenant";
}  // namespace

const RecordTenant& RecordTenant::of(const ManagedObjectContext* context)
{
    static const RecordTenant none;
    for (; context; context = context->parentContext().get())
        if (auto found = context->associatedObject(kRecordTenantKey))
            return *static_cast<const RecordTenant*>(found.get());
    return none;
}

void RecordTenant::give(ManagedObjectContext& context, const std::shared_ptr<const RecordTenant>& tenant)
{
    context.setAssociatedObject(kRecordTenantKey, std::const_pointer_cast<RecordTenant>(tenant));
}

}  // namespace quorvia
