/*
 * Finds or creates the repair state held by a tenant's manager and guards its set of document
 * identifiers with a lock, handing readers a copy they can iterate while another thread adds.
 */
#include "CoreLib/Reindex/ReindexContext.h"

#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/TenantManager.h"

namespace quorvia {

std::shared_ptr<ReindexContext> ReindexContext::forTenant(const std::string& tenantID, ServiceRegistry& registry)
{
    auto manager = TenantManager::forTenant(tenantID, registry);
    if (!manager)
        return nullptr;
    // The cast fails both for no context and for one of another kind; either is replaced below.
    if (auto context = std::dynamic_pointer_cast<ReindexContext>(manager->reindexContext()))
        return context;
    auto context = std::make_shared<ReindexContext>();
    manager->setReindexContext(context);
    return context;
}

std::set<std::string> ReindexContext::documentsToDownload() const
{
    std::lock_guard lock(mutex_);
    return documentsToDownload_;
}

void ReindexContext::addDocumentToDownload(const std::string& documentID)
{
    std::lock_guard lock(mutex_);
    documentsToDownload_.insert(documentID);
}

void ReindexContext::clearDocumentsToDownload()
{
    std::lock_guard lock(mutex_);
    documentsToDownload_.clear();
}

}  // namespace quorvia
