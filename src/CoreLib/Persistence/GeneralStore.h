#pragma once

#include "CoreLib/Base/Services/GeneralStoreService.h"

#include <memory>
#include <mutex>

namespace quorvia {

class DAOGeneral;
class ManagedObjectStore;
class ServiceRegistry;

// The general store ("DBGeneral.sqlite" in the data directory; in memory under unit tests) and
// its data-access objects, opened on first use. Its records live on the main thread: queries
// asked from another thread run there synchronously.
class GeneralStore : public GeneralStoreService {
public:
    explicit GeneralStore(ServiceRegistry& registry);
    // At launch: tokens go to the desktop's keyring (or a file of the user's only, in the data
    // directory), and data-access objects made without a context work on the general store.
    static void installStores(ServiceRegistry& registry);
    ~GeneralStore() override;

    // Empty when the store cannot be opened (logged).
    std::shared_ptr<ManagedObjectStore> generalCDS();
    std::shared_ptr<DAOGeneral> dao();

    // The registry's general store and its data-access objects, when its general store is this
    // real one; empty otherwise (a scripted stand-in).
    static std::shared_ptr<ManagedObjectStore> generalCDSOf(ServiceRegistry& registry);
    static std::shared_ptr<DAOGeneral> daoOf(ServiceRegistry& registry);

    bool hasTenants() override;
    std::vector<std::string> servedTenantIDs() override;
    std::optional<std::string> tenantFilename(const std::string& tenantID) override;

private:
    // The tenant records learn their tenants' conflicts and transfers from the registry's managers.
    void tellTenantRecords(ManagedObjectStore& store);

    ServiceRegistry& registry_;
    std::mutex mutex_;  // guards store_ and dao_
    std::shared_ptr<ManagedObjectStore> store_;
    std::shared_ptr<DAOGeneral> dao_;
};

}  // namespace quorvia
