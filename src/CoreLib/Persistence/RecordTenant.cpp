/*
 * Hands a tenant's lookups to an object context and finds them again by key, so both functions
 * must go on using the one constant below.
 */
#include "CoreLib/Persistence/RecordTenant.h"

#include "CoreLib/Persistence/ToldToContext.h"

namespace quorvia {

namespace {
constexpr const char* kRecordTenantKey = "RecordTenant";
}  // namespace

const RecordTenant& RecordTenant::of(const ManagedObjectContext* context) { return toldToContext<RecordTenant>(context, kRecordTenantKey); }

void RecordTenant::give(ManagedObjectContext& context, const std::shared_ptr<const RecordTenant>& tenant) { tellContext(context, kRecordTenantKey, tenant); }

}  // namespace quorvia
