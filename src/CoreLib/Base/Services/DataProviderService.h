#pragma once

namespace quorvia {

// What the tenant manager needs of a tenant's server client `DataProvider`.
class DataProviderService {
public:
    virtual ~DataProviderService() = default;
    // Cancels every queued and running operation of the tenant.
    virtual void cancelAllProviders() = 0;
};

}  // namespace quorvia
