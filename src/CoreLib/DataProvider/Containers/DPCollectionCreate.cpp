#include "CoreLib/DataProvider/Containers/DPCollectionCreate.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

DPCollectionCreate::DPCollectionCreate(ObjectID collectionMID, std::string collectionName)
    : collectionMID_(std::move(collectionMID)), collectionName_(std::move(collectionName))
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

HttpSession::Success DPCollectionCreate::successBlock()
{
    auto self = std::static_pointer_cast<DPCollectionCreate>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json& response) {
        std::optional<std::string> serverID;
        if (response.is_object() && response.contains("id") && response["id"].is_string())
            serverID = response["id"].get<std::string>();
        mainQueue().async([self, serverID] {
            if (!DPMirrorAccess::isUsableServerID(serverID)) {
                self->fail("unusable collection identifier in the answer");
                return;
            }
            const std::string tenant = self->tenantID();
            auto dao = DPMirrorAccess::dao(tenant);
            if (auto collection = dao ? dao->collection().objectWithID(self->collectionMID_, true) : nullptr) {
                collection->setEntityID(*serverID);
                dao->save();
            }
            if (auto manager = DPMirrorAccess::tenantManager(tenant))
                if (auto timeline = manager->timeline())
                    timeline->startObserving();
            self->postNotification(kCreateCollectionSuccessNotification, {{"collectionID", *serverID}});
            self->done();
        });
    };
}

HttpSession::Failure DPCollectionCreate::failureBlock()
{
    auto self = std::static_pointer_cast<DPCollectionCreate>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) { self->fail(error.description()); };
}

void DPCollectionCreate::fail(const std::string& error)
{
    QV_LOG_ERROR(kLogContextDataProvider, "Error creating collection: {}", error);
    DPMirrorAccess::showUserNotification(localizedFormat("error.creating.collection", "Errors", collectionName_));
    done();
}

bool DPCollectionCreate::isEqual(const DPAbstract& other) const
{
    auto o = dynamic_cast<const DPCollectionCreate*>(&other);
    return o && typeid(*o) == typeid(*this) && o->collectionMID_ == collectionMID_ && o->collectionName_ == collectionName_;
}

std::size_t DPCollectionCreate::hash() const
{
    return std::hash<ObjectID>()(collectionMID_) * 31 + std::hash<std::string>()(collectionName_);
}

std::string DPCollectionCreate::details() const
{
    return "self.mid=" + collectionMID_.uri() + ", self.collectionName=" + X(collectionName_);
}

}  // namespace quorvia
