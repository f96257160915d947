/*
 * Gives typed access to an account record whose values are held by the ManagedObject base under
 * string keys, not in fields here.
 */
#pragma once

#include "Platform/ObjectStore/ManagedObject.h"

#include <memory>
#include <string>
#include <vector>

namespace quorvia {

class DBTenant;
struct FetchRequest;

// The signed-in user (general store): one record per account.
class DBAccount : public ManagedObject {
public:
    static constexpr const char* kEntityName = "DBAccount";
    static FetchRequest fetchRequest();

    // The setter accepts no value, but the getter returns a plain string, so callers get no
    // separate sign that the identifier is absent.
    std::string entityID() const { return stringValue("entityID"); }
    void setEntityID(std::optional<std::string> v) { setString("entityID", std::move(v)); }
    std::string defaultTenantID() const { return stringValue("defaultTenantID"); }
    void setDefaultTenantID(std::optional<std::string> v) { setString("defaultTenantID", std::move(v)); }

    std::vector<std::shared_ptr<DBTenant>> tenants() const;
    void addTenantsObject(const std::shared_ptr<DBTenant>& tenant);
    void removeTenantsObject(const std::shared_ptr<DBTenant>& tenant);
};

}  // namespace quorvia
