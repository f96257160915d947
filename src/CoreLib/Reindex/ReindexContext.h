#pragma once

#include "CoreLib/Base/Services/ReindexContextService.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace quorvia {

class ServiceRegistry;

// A tenant's state of the metadata repair, kept by its tenant manager for the manager's life:
// the documents whose local content differs from the server's and must be downloaded again.
// Thread-safe: the record builder adds on the fresh store's queue, the repair reads on main.
class ReindexContext : public ReindexContextService {
public:
    // The tenant manager's context; a manager that holds another kind is given one of these.
    static std::shared_ptr<ReindexContext> forTenant(const std::string& tenantID, ServiceRegistry& registry);

    std::set<std::string> documentsToDownload() const;
    void addDocumentToDownload(const std::string& documentID);
    void clearDocumentsToDownload();

private:
    mutable std::mutex mutex_;  // guards documentsToDownload_
    std::set<std::string> documentsToDownload_;
};

}  // namespace quorvia
