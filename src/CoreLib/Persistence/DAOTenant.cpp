/*
 * Finds a tenant's two contexts and builds data-access objects over them on demand. Contexts given
 * at construction win; otherwise a lookup function shared by all bundles finds the store by tenant
 * identifier. The contexts are resolved anew on each request, but a data-access object is built
 * only once, with the context found at that moment.
 */
#include "CoreLib/Persistence/DAOTenant.h"

#include "CoreLib/Persistence/ContextStoreAdditions.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "Platform/MainQueue.h"

#include <mutex>

namespace quorvia {

namespace {

std::mutex lookupMutex;
DAOTenant::StoreLookup storeLookup;  // guarded by lookupMutex

std::shared_ptr<ManagedObjectStore> lookUp(const std::string& tenantID)
{
    DAOTenant::StoreLookup lookup;
    {
        // Only the copy is made under the lock. The lookup runs after it is released, so it may
        // itself call setStoreLookup without deadlocking on this non-recursive mutex.
        std::lock_guard lock(lookupMutex);
        lookup = storeLookup;
    }
    return lookup ? lookup(tenantID) : nullptr;
}

}  // namespace

DAOTenant::DAOTenant(std::string tenantID, std::shared_ptr<ManagedObjectContext> moc, std::shared_ptr<ManagedObjectContext> pmoc)
    : tenantID_(std::move(tenantID)), customMOC_(std::move(moc)), customPMOC_(std::move(pmoc))
{
}

void DAOTenant::setStoreLookup(StoreLookup lookup)
{
    std::lock_guard lock(lookupMutex);
    storeLookup = std::move(lookup);
}

std::shared_ptr<ManagedObjectContext> DAOTenant::moc() const
{
    // Each context falls back on its own: a bundle given only this one still asks the lookup in
    // p_moc(). The result is null when no store is found.
    if (customMOC_)
        return customMOC_;
    auto store = lookUp(tenantID_);
    return store ? store->mainQueueManagedObjectContext() : nullptr;
}

std::shared_ptr<ManagedObjectContext> DAOTenant::p_moc() const
{
    if (customPMOC_)
        return customPMOC_;
    auto store = lookUp(tenantID_);
    return store ? store->persistentStoreManagedObjectContext() : nullptr;
}

// The flag picks the context, false for moc() and true for p_moc(). Slots are filled without a
// lock, so first calls of the same accessor must not run at the same time.
NodeDao& DAOTenant::node() { return lazy(node_, false); }
CollectionDao& DAOTenant::collection() { return lazy(collection_, false); }
DocumentDao& DAOTenant::document() { return lazy(document_, false); }
IFolderDao& DAOTenant::iFolder() { return lazy(iFolder_, false); }
FolderDao& DAOTenant::folder() { return lazy(folder_, false); }
FileDao& DAOTenant::file() { return lazy(file_, false); }
LockDao& DAOTenant::lock() { return lazy(lock_, false); }
LinkDao& DAOTenant::link() { return lazy(link_, false); }
CollectionDao& DAOTenant::p_collection() { return lazy(pCollection_, true); }
DocumentDao& DAOTenant::p_document() { return lazy(pDocument_, true); }
IFolderDao& DAOTenant::p_iFolder() { return lazy(pIFolder_, true); }
FolderDao& DAOTenant::p_folder() { return lazy(pFolder_, true); }
FileDao& DAOTenant::p_file() { return lazy(pFile_, true); }

bool DAOTenant::save()
{
    if (!isMainThread())
        throw QVException(kQVIllegalInvocationException, "DAOTenant.save called on non-main thread");
    return saveMainContext(moc());
}

}  // namespace quorvia
