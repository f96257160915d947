#pragma once

#include <string>

namespace quorvia {

class ServiceRegistry;

// Removes a signed-in account with all its tenants: their work, stores, clients and records.
class AccountManager {
public:
    AccountManager();
    explicit AccountManager(ServiceRegistry& registry);

    // Main thread. Each tenant's store and HTTP client are let go before its folder is deleted,
    // so that no connection to a deleted store file stays open.
    void removeAccount(const std::string& accountID);

private:
    ServiceRegistry& registry_;
};

}  // namespace quorvia
