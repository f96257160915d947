#include "CoreLib/Persistence/TenantRecordCache.h"

#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "CoreLib/Persistence/TenantDao.h"
#include "Platform/MainQueue.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <unordered_map>

namespace quorvia {

namespace {

std::shared_ptr<DBTenant> readerCopy(DAOGeneral& general, const std::string& tenantID)
{
    if (!general.store())
        return nullptr;
    auto context = general.store()->readerContext();
    auto record = TenantDao(context).findByID(tenantID);
    if (!record)
        return nullptr;
    // A record holds its context weakly: the copy handed out keeps its context alive.
    struct Held {
        std::shared_ptr<ManagedObjectContext> context;
        std::shared_ptr<DBTenant> record;
    };
    auto held = std::make_shared<Held>(Held{std::move(context), std::move(record)});
    return std::shared_ptr<DBTenant>(held, held->record.get());
}

}  // namespace

std::shared_ptr<DBTenant> tenantRecordFor(DAOGeneral& general, const std::string& tenantID)
{
    if (!isMainThread())
        return readerCopy(general, tenantID);
    auto& dao = general.tenant();
    // Main thread only; never destroyed, so no record outlives the statics it may touch.
    static auto* kept = new std::unordered_map<std::string, std::shared_ptr<DBTenant>>;
    if (auto found = kept->find(tenantID); found != kept->end()) {
        const auto& record = found->second;
        // Held here, the record stays registered in its context: changes saved elsewhere are
        // merged into it, and a deletion merged or made here shows on it.
        if (!record->isDeleted() && !record->isInvalidated() && record->managedObjectContext() == dao.moc() &&
            record->entityID() == tenantID)
            return record;
        kept->erase(found);
    }
    auto record = dao.findByID(tenantID);
    if (record)
        (*kept)[tenantID] = record;
    return record;
}

}  // namespace quorvia
