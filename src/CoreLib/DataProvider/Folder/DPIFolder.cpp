/*
 * Turns an identifier that may belong to a collection or a folder into its record. It looks in the
 * mirror first, then asks for a collection, and asks for a folder only if that fails. The steps
 * start on the main queue, and the nested requests take over this one's tenant, client and slot.
 * Each path ends in done(), but a request that is cancelled early or cannot start reports no
 * result.
 */
#include "CoreLib/DataProvider/Folder/DPIFolder.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Collection/DPCollection.h"
#include "CoreLib/DataProvider/Folder/DPFolder.h"
#include "CoreLib/DataProvider/Root/DPMirror.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "Platform/MainQueue.h"

namespace quorvia {

DPIFolder::DPIFolder(std::string entityID) : entityID_(std::move(entityID)) {}

void DPIFolder::start()
{
    if (!started()) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<DPIFolder>(shared_from_this());
    mainQueue().async([self] { self->performFetching(); });
}

void DPIFolder::performFetching()
{
    if (isCancelled()) {
        done();
        return;
    }
    auto dao = DPMirror::dao(tenantID());
    // A record already in the mirror answers at once, without a request and without refreshing it.
    if (auto known = dao ? dao->iFolder().findByID(entityID_) : nullptr) {
        finishSuccessfully(known);
        return;
    }
    dpCollection_ = std::make_shared<DPCollection>(entityID_);
    dpCollection_->setTenantID(tenantID());
    dpCollection_->setClient(client());
    dpCollection_->runInSlotOf(weak_from_this());
    // This object owns the nested request, which owns its completions, so a strong capture would
    // form a cycle and neither would be freed.
    std::weak_ptr<DPIFolder> weak = std::static_pointer_cast<DPIFolder>(shared_from_this());
    dpCollection_->setCollectionCompletion([weak](const std::shared_ptr<DBCollection>& collection) {
        if (auto self = weak.lock())
            self->finishSuccessfully(collection);
    });
    // An identifier of a folder fails as a collection.
    dpCollection_->setErrorCompletion([weak](const Error&) {
        // Every collection error leads here, not just a missing one. That error is dropped, and
        // callers hear only the folder's.
        if (auto self = weak.lock())
            self->fetchFolder();
    });
    dpCollection_->start();
}

void DPIFolder::fetchFolder()
{
    dpFolder_ = std::make_shared<DPFolder>(entityID_);
    dpFolder_->setTenantID(tenantID());
    dpFolder_->setClient(client());
    dpFolder_->runInSlotOf(weak_from_this());
    dpFolder_->setFetchParents(true);
    std::weak_ptr<DPIFolder> weak = std::static_pointer_cast<DPIFolder>(shared_from_this());
    dpFolder_->setFolderCompletion([weak](const std::shared_ptr<DBFolder>& folder) {
        if (auto self = weak.lock())
            self->finishSuccessfully(folder);
    });
    dpFolder_->setErrorCompletion([weak](const Error& error) {
        if (auto self = weak.lock())
            self->finishByFailing(error);
    });
    dpFolder_->start();
}

// `container` must not be null, as its objectID is read for the notification. Completions run
// before done(), so the request is still open while they execute.
void DPIFolder::finishSuccessfully(const std::shared_ptr<DBIFolder>& container)
{
    if (iFolderCompletion_)
        iFolderCompletion_(container);
    // Callers that wait through the general completion blocks (timeline handlers) must hear
    // the end too, or they never finish and hold up the tenant's timeline.
    if (auto block = successCompletionBlock())
        block(std::nullopt);
    postNotification(kGetIFolderSuccessNotification,
                     {{"tenant", tenantID()}, {"entityID", entityID_}, {"iFolder", container->objectID()}});
    done();
}

void DPIFolder::finishByFailing(const std::optional<Error>& error)
{
    if (errorCompletion_)
        errorCompletion_(error);
    if (auto block = failureCompletionBlock())
        block(error);
    UserInfo info{{"tenant", tenantID()}, {"entityID", entityID_}};
    // The key is present even without an error, holding an empty value, so listeners can look it
    // up either way.
    info["error"] = error ? Value(*error) : Value(std::monostate{});
    postNotification(kGetIFolderFailNotification, std::move(info));
    done();
}

}  // namespace quorvia
