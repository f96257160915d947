#pragma once

#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GenericDao.h"

namespace quorvia {

// DBTenant records of the general store, by name.
class TenantDao : public EntityDao<DBTenant> {
public:
    TenantDao() : EntityDao("name") {}
    explicit TenantDao(std::shared_ptr<ManagedObjectContext> moc) : EntityDao(std::move(moc), "name") {}

    // Neither expired nor cancelled, and valid (a missing flag reads as not set).
    List findValid();
    // The valid ones and those held until the service lets the person in again: the tenants
    // the client runs.
    List findServed();
    // Valid tenants without an access token, or with an empty one.
    List withoutToken();
    Ptr findByUserID(const std::string& userID);
    Ptr findByFilename(const std::string& filename);
    // Through the digest the record keeps; the token itself is never stored in the file.
    Ptr findByAccessToken(const std::string& token);

private:
    Ptr first(const Predicate& predicate);
};

}  // namespace quorvia
