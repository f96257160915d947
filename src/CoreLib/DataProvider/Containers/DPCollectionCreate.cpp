/*
 * Posts the name of a drive-made collection and finishes the operation whichever way the request
 * ends. A usable answer reaches created() through the base class's success block, once the
 * server's identifier is stored in the record. An answer without a usable identifier and a failed
 * request both end in creationFailed(), which tells the user. Since start() sends nothing when
 * started() is false, it has to call done() itself.
 */
#include "CoreLib/DataProvider/Containers/DPCollectionCreate.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"

namespace quorvia {

DPCollectionCreate::DPCollectionCreate(ObjectID collectionMID, std::string collectionName)
    : DPContainerCreate(Kind::Collection, std::move(collectionMID), std::move(collectionName))
{
}

void DPCollectionCreate::start()
{
    if (!started()) {
        done();
        return;
    }
    POST();
}

void DPCollectionCreate::created(const std::string& serverID)
{
    // The manager and its timeline may each be absent; the notification and done() follow all the
    // same.
    if (auto manager = DPMirrorAccess::tenantManager(tenantID()))
        if (auto timeline = manager->timeline())
            timeline->startObserving();
    postNotification(kCreateCollectionSuccessNotification, {{"collectionID", serverID}});
    done();
}

HttpSession::Failure DPCollectionCreate::failureBlock()
{
    auto self = std::static_pointer_cast<DPCollectionCreate>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) { self->creationFailed(error.description()); };
}

void DPCollectionCreate::creationFailed(const std::string& error)
{
    QV_LOG_ERROR(kLogContextDataProvider, "Error creating collection: {}", error);
    DPMirrorAccess::showUserNotification(localizedFormat("error.creating.collection", "Errors", name()));
    done();
}

std::string DPCollectionCreate::details() const
{
    return "self.mid=" + containerMID().uri() + ", self.collectionName=" + X(name());
}

}  // namespace quorvia
