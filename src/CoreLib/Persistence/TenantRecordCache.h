#pragma once

#include <memory>
#include <string>

namespace quorvia {

class DAOGeneral;
class DBTenant;

// The tenant's record. On the main thread: the record in the general store's main context; the
// record found last is kept and handed out again while it is still that context's live record for
// the tenant (a download asks for its tenant many times over, and each ask was a query). On any
// other thread: a copy read from the store file in a context of the caller's own, as last saved,
// never the main context, which the main thread changes meanwhile. The copy is for reading:
// changes made to it are never saved.
std::shared_ptr<DBTenant> tenantRecordFor(DAOGeneral& general, const std::string& tenantID);

}  // namespace quorvia
