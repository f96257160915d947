#pragma once

#include <memory>
#include <string>

namespace quorvia {

class DAOGeneral;
class DBTenant;

// The tenant's record in the general store's main context. On the main thread the record
// found last is kept and handed out again while it is still that context's live record for
// the tenant: a download asks for its tenant many times over, and each ask was a query.
std::shared_ptr<DBTenant> tenantRecordFor(DAOGeneral& general, const std::string& tenantID);

}  // namespace quorvia
